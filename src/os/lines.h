// Splitting text into lines at "\n". What a line's "\r", its blanks or an empty line mean is
// the caller's rule, so a line is handed out exactly as it stands. Any thread.
#pragma once

#include <string_view>

namespace launcher_lib::os {

// Takes the first line off the front of `text` and returns it without its "\n"; without a
// "\n", the whole of `text` is the line and `text` becomes empty. A "\r" stays in the line.
// Read lines while `text` is not empty: a final "\n" ends the last line, and no empty line
// follows it.
//   while (!text.empty()) { std::string_view line = os::next_line(text); ... }
std::string_view next_line(std::string_view& text);

}  // namespace launcher_lib::os
