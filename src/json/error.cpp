/*
 * Cuts a JSON parser exception's text down to the parser's message: the tag, then for parse errors
 * the position prefix up to the first ": ", then the "; last read: '…'" note that quotes
 * `last_token`; id 406 gets a fixed text instead.
 */
#include "json/error.h"

namespace launcher_lib::json_text {

std::string_view without_exception_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
  }
  return what;
}

std::string syntax_error_text(const nlohmann::detail::exception& error,
                              std::string_view last_token) {
  if (error.id == 406)
    return "number out of range";
  std::string_view what = without_exception_tag(error.what());
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos)
      what.remove_prefix(colon + 2);
  }
  std::string text(what);
  // Built from `last_token` exactly as the parser quoted it, so only a literal match, its first
  // occurrence, is removed.
  const std::string last_read = "; last read: '" + std::string(last_token) + "'";
  if (const auto at = text.find(last_read); at != std::string::npos)
    text.erase(at, last_read.size());
  return text;
}

}  // namespace launcher_lib::json_text
