// The text of a JSON parser failure as this system words it. Shared by the configuration and
// manifest readers. Pure functions; any thread.
#pragma once

#include <string_view>

namespace launcher_lib::json_text {

// `what` (a JSON parser exception's text) without its leading "[json.exception.{kind}.{id}] "
// tag; unchanged when it has none. A view into `what`.
std::string_view without_exception_tag(std::string_view what);

}  // namespace launcher_lib::json_text
