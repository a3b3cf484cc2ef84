/*
 * Splits off the text before the first newline and leaves the rest after it, or nothing.
 */
#include "os/lines.h"

namespace launcher_lib::os {

std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

}  // namespace launcher_lib::os
