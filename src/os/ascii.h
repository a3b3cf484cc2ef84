// ASCII rules for protocol text (URL schemes, host names, header names, file extensions,
// %-escapes): case and hexadecimal digits. Only A-Z and a-z are lower-cased, whatever the
// process's locale (std::tolower follows it and may change other bytes); every other byte
// stays as it is. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace launcher_lib::os {

std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are equal once both are ASCII lower-cased.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int hex_value(char c);

}  // namespace launcher_lib::os
