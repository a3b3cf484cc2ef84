// The text of a JSON parser failure as this system words it. Shared by the configuration and
// manifest readers. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher_lib::json_text {

// `what` (a JSON parser exception's text) without its leading "[json.exception.{kind}.{id}] "
// tag; unchanged when it has none. A view into `what`.
std::string_view without_exception_tag(std::string_view what);

// The parser's own text for the syntax error `error` that its SAX interface reports, without
// the tag, the "parse error at …: " prefix with the parser's position and the bytes it last
// read (`last_token`, which may be long or not UTF-8); "number out of range" for a number
// that does not fit a double.
std::string syntax_error_text(const nlohmann::detail::exception& error,
                              std::string_view last_token);

}  // namespace launcher_lib::json_text
