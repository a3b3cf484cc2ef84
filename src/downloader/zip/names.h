// Entry names of a ZIP archive: how their bytes are read as text and which of them may be
// written below a destination directory. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher_lib::downloader::zip {

// The name's bytes as text: UTF-8 with every ill-formed sequence replaced by U+FFFD when
// `utf8_flag` (general-purpose bit 11) is set, IBM code page 437 otherwise.
std::string decode_entry_name(std::string_view raw, bool utf8_flag);

// True when the name ends with "/" or "\".
bool is_directory_name(std::string_view name);

// Calls `visit` with each component of `name` split at "/", in order, leaving out the empty
// ones and "." (they take no step); ".." is passed like any other. "\" is an ordinary
// character.
template <class Visit>
void for_each_component(std::string_view name, Visit visit) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos)
      end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (!component.empty() && component != ".")
      visit(component);
    start = end + 1;
  }
}

// The name itself when it is safe to join to a destination directory; none when it contains
// a NUL, begins with "/", or has a ".." that would climb above the destination (components
// read left to right: a normal one goes one level down, ".." one up, "." stays). "\" is an
// ordinary character.
std::optional<std::string> enclosed_name(std::string_view name);

}  // namespace launcher_lib::downloader::zip
