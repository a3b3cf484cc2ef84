#include "os/error.h"

#include <cstring>

#include <fmt/format.h>

namespace launcher_lib::os {

std::string error_description(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
  return strerror_r(errnum, buffer, sizeof buffer);
}

std::string error_text(int errnum) {
  return fmt::format("{} (os error {})", error_description(errnum), errnum);
}

}  // namespace launcher_lib::os
