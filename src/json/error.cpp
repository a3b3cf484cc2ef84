#include "json/error.h"

namespace launcher_lib::json_text {

std::string_view without_exception_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
  }
  return what;
}

}  // namespace launcher_lib::json_text
