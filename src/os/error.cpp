#include "os/error.h"

#include <cstring>

#include <fmt/format.h>

namespace launcher_lib::os {

std::string error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, errnum);
}

}  // namespace launcher_lib::os
