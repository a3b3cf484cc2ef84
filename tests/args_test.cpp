// The argument reader the shell's command groups and plugins share with the dispatcher: each
// kind of argument over a table of present, absent, null and mistyped members.
#include "commands/args.h"

#include <functional>

#include <gtest/gtest.h>

namespace args = launcher_lib::commands::args;
using nlohmann::json;

namespace {

// A reader's result as JSON: the value read (null for none), or the failure text as a string
// under "error".
using Read = std::function<json(const json&)>;

template <class T>
json as_json(const std::expected<T, std::string>& read) {
  if (!read)
    return json{{"error", read.error()}};
  if constexpr (std::is_same_v<T, std::optional<std::string>>)
    return *read ? json(**read) : json(nullptr);
  else
    return json(*read);
}

json error(const std::string& reason) {
  return json{{"error", "invalid args `a` for command `cmd`: " + reason}};
}

}  // namespace

TEST(ArgumentReaders, EachKindOverATable) {
  const Read string = [](const json& a) { return as_json(args::string(a, "a", "cmd")); };
  const Read optional = [](const json& a) { return as_json(args::optional_string(a, "a", "cmd")); };
  const Read strings = [](const json& a) { return as_json(args::strings(a, "a", "cmd")); };
  const Read number = [](const json& a) { return as_json(args::number(a, "a", "cmd")); };
  const json missing = error("command cmd missing required key a");

  struct Case {
    const char* label;
    const Read& read;
    json args;
    json expected;
  };
  const Case cases[] = {
      {"string", string, {{"a", "v"}, {"b", 1}}, "v"},
      {"string absent", string, {{"b", "v"}}, missing},
      {"string in a non-object", string, json::array({"a"}), missing},
      {"string null", string, {{"a", nullptr}}, error("invalid type: null, expected a string")},
      // Numbers are named as the dispatcher names them, not as the JSON writer prints them.
      {"string given a small float",
       string,
       {{"a", 0.00001}},
       error("invalid type: floating point `0.00001`, expected a string")},
      {"string given a large float",
       string,
       {{"a", 1.5e15}},
       error("invalid type: floating point `1500000000000000.0`, expected a string")},
      {"optional present", optional, {{"a", "v"}}, "v"},
      {"optional absent", optional, json::object(), nullptr},
      {"optional null", optional, {{"a", nullptr}}, nullptr},
      {"optional mistyped",
       optional,
       {{"a", true}},
       error("invalid type: boolean `true`, expected a string")},
      {"strings", strings, {{"a", {"x", "y"}}}, {"x", "y"}},
      {"strings empty", strings, {{"a", json::array()}}, json::array()},
      {"strings absent", strings, json::object(), missing},
      {"strings not an array",
       strings,
       {{"a", "x"}},
       error("invalid type: string \"x\", expected a sequence")},
      {"strings with a non-string",
       strings,
       {{"a", {"x", json::object()}}},
       error("invalid type: map, expected a string")},
      {"number integer", number, {{"a", 3}}, 3.0},
      {"number float", number, {{"a", 2.5}}, 2.5},
      {"number absent", number, json::object(), missing},
      {"number mistyped",
       number,
       {{"a", "3"}},
       error("invalid type: string \"3\", expected a number")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.read(c.args), c.expected) << c.label;
}
