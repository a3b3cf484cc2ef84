// Reading manifests from JSON text and from JSON values, and writing manifest entries.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "downloader/client_manifest.h"
#include "json/describe.h"

namespace {

using launcher_lib::downloader::ArchiveEntry;
using launcher_lib::downloader::LocalFileMap;
using launcher_lib::downloader::Manifest;
using launcher_lib::downloader::ManifestEntry;
using launcher_lib::downloader::read_manifest_text;
using launcher_lib::downloader::read_manifest_value;
using nlohmann::json;

struct GoodCase {
  const char* what;
  std::string text;
  Manifest expected;
};

// Documents that read as manifests, through both inputs.
std::vector<GoodCase> good_cases() {
  const Manifest small{
      7, {{"bin/client", {12, "abc"}}, {"data/a b.txt", {0, "d41d"}}}, {"client.zip", 99, "ff00"}};
  return {
      {"object form, no files, empty hash",
       R"({"version":7,"files":{},"archive":{"name":"client.zip","size":0,"hash":""}})",
       {7, {}, {"client.zip", 0, ""}}},
      {"object form with entries, members in any order",
       R"({"archive":{"hash":"ff00","size":99,"name":"client.zip"},
           "files":{"bin/client":{"size":12,"hash":"abc"},"data/a b.txt":{"hash":"d41d","size":0}},
           "version":7})",
       small},
      {"array form throughout",
       R"([7,{"bin/client":[12,"abc"],"data/a b.txt":[0,"d41d"]},["client.zip",99,"ff00"]])",
       small},
      {"forms mixed at every depth",
       R"([7,{"bin/client":{"size":12,"hash":"abc"},"data/a b.txt":[0,"d41d"]},
           {"name":"client.zip","size":99,"hash":"ff00"}])",
       small},
      {"foreign members of any kind are skipped on all three records",
       R"({"x":[1,[2,{"y":null}],{"z":[true,false]}],"version":7,"Version":"seven",
           "files":{"bin/client":{"size":12,"extra":{"size":"no"},"hash":"abc"},
                    "data/a b.txt":{"hash":"d41d","size":0,"big":123456789012345678901234567890}},
           "archive":{"name":"client.zip","size":99,"hash":"ff00","f":1.5e300,"n":-3}})",
       small},
      {"field names after escapes are decoded",
       R"({"vers\u0069on":7,"files":{},"\u0061rchive":["client.zip",0,""]})",
       {7, {}, {"client.zip", 0, ""}}},
      {"largest values of both ranges, strings unchecked",
       R"({"version":4294967295,"files":{"../up\"quoted\"":[18446744073709551615,"NOT HEX"]},
           "archive":["",18446744073709551615,"\u00e9"]})",
       {4294967295u,
        {{"../up\"quoted\"", {18446744073709551615u, "NOT HEX"}}},
        {"", 18446744073709551615u, "\xC3\xA9"}}},
      {"escapes and raw UTF-8 in paths and hashes",
       "{\"version\":1,\"files\":{\"\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x8E\xAE\\u00e9/"
       "\\ud83c\\udfae\":[1,\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u20AC\"]},"
       "\"archive\":[\"a\\u002fb\",0,\"h\xC3\xA9\"]}",
       {1,
        {{"\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x8E\xAE\xC3\xA9/\xF0\x9F\x8E\xAE",
          {1, std::string("\"\\/\b\f\n\r\t\0\xE2\x82\xAC", 12)}}},
        {"a/b", 0, "h\xC3\xA9"}}},
      {"a size written -0 is 0",
       R"({"version":-0,"files":{"p":[-0,"h"]},"archive":["a",-0,"h"]})",
       {0, {{"p", {0, "h"}}}, {"a", 0, "h"}}},
      {"skipped numbers at the edges of a double, skipped values nested deep",
       R"({"x":[1.7976931348623157e308,-1e308,1e-400,0.0e999,1E+2,-0.5],"version":1,"files":{},)"
       R"("archive":["a",0,"h"],"deep":)" +
           std::string(120, '[') + std::string(120, ']') + "}",
       {1, {}, {"a", 0, "h"}}},
      {"white space around and inside",
       " \r\n\t{ \"version\" : 1 ,\n \"files\" : { } , \"archive\" : [ \"a\" , 2 , \"h\" ] }\n\t ",
       {1, {}, {"a", 2, "h"}}},
  };
}

TEST(ManifestRead, GoodDocumentsFromTextAndValue) {
  for (const GoodCase& c : good_cases()) {
    const auto from_text = read_manifest_text(c.text);
    ASSERT_TRUE(from_text.has_value()) << c.what << ": " << from_text.error();
    EXPECT_EQ(*from_text, c.expected) << c.what;

    const auto from_value = read_manifest_value(json::parse(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.what << ": " << from_value.error();
    EXPECT_EQ(*from_value, c.expected) << c.what;
  }
}

TEST(ManifestRead, RepeatedPathInTextKeepsTheLaterEntry) {
  const auto manifest = read_manifest_text(
      R"({"version":1,"files":{"a":[1,"first"],"b":[2,"b"],"a":{"hash":"second","size":3}},
          "archive":["z",0,""]})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->files.size(), 2u);
  EXPECT_EQ(manifest->files.at("a"), (ManifestEntry{3, "second"}));
}

struct BadCase {
  std::string input;
  std::string error;
};

// Every error template, with its position: the line, and the bytes of that line read when
// the fault was found (the last byte of the offending token, the closing bracket of an
// incomplete record, the closing quote of a repeated key, the first byte of what trails).
TEST(ManifestRead, TextErrorsWithPositions) {
  const std::vector<BadCase> cases = {
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"Version":7,"files":{},"archive":["a",1,"h"]})",
       "missing field `version` at line 1 column 46"},
      {R"({"files":{}})", "missing field `version` at line 1 column 12"},
      {R"({"version":1,"files":{}})", "missing field `archive` at line 1 column 24"},
      {R"([1,{},{"name":"a","hash":"h"}])", "missing field `size` at line 1 column 29"},
      {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {R"([1,{},{"name":"a","size":1,"name":"b"}])", "duplicate field `name` at line 1 column 33"},
      {R"({"version":true})", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":7.0})",
       "invalid type: floating point `7.0`, expected u32 at line 1 column 14"},
      {R"({"version":1e2})",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 14"},
      {R"({"version":"7"})", R"(invalid type: string "7", expected u32 at line 1 column 14)"},
      {R"({"version":[7]})", "invalid type: sequence, expected u32 at line 1 column 12"},
      {R"([1,{"p":[18446744073709551616,"h"]},0])",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 29"},
      {R"([1,{"p":[-18446744073709551616,"h"]},0])",
       "invalid type: floating point `-1.8446744073709552e+19`, expected u64 at line 1 column 30"},
      {R"([1,{"p":[5,5]},0])", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"([1,{"p":[5,{}]},0])", "invalid type: map, expected a string at line 1 column 12"},
      {R"({"version":1,"files":[]})", "invalid type: sequence, expected a map at line 1 column 22"},
      {R"({"version":1,"files":null})", "invalid type: null, expected a map at line 1 column 25"},
      {R"([1,{"p":"x"},0])",
       R"(invalid type: string "x", expected struct ManifestEntry at line 1 column 11)"},
      {R"([1,{},"client.zip"])",
       R"(invalid type: string "client.zip", expected struct ArchiveEntry at line 1 column 18)"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct Manifest at line 1 column 5"},
      {"  12  ", "invalid type: integer `12`, expected struct Manifest at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Manifest with 3 elements at line 1 column 2"},
      {"[1,{}]", "invalid length 2, expected struct Manifest with 3 elements at line 1 column 6"},
      {R"([1,{"p":[5]},["a",1,"h"]])",
       "invalid length 1, expected struct ManifestEntry with 2 elements at line 1 column 11"},
      {R"([1,{},["a",1]])",
       "invalid length 2, expected struct ArchiveEntry with 3 elements at line 1 column 13"},
      // One element too many, in the document and in a nested record.
      {R"([1,{},["a",1,"h"],2])", "trailing characters at line 1 column 19"},
      {R"([1,{"p":[5,"h", {}]},["a",1,"h"]])", "trailing characters at line 1 column 17"},
      // Of two faults the one earlier in the document.
      {R"({"version":"x","archive":null})",
       R"(invalid type: string "x", expected u32 at line 1 column 14)"},
      {R"({"archive":null,"version":"x"})",
       "invalid type: null, expected struct ArchiveEntry at line 1 column 15"},
      // Lines count from 1, columns restart after each line break.
      {"{\n  \"version\": true\n}",
       "invalid type: boolean `true`, expected u32 at line 2 column 17"},
      {"[1,\n{},\n[\"a\",1]\n]",
       "invalid length 2, expected struct ArchiveEntry with 3 elements at line 3 column 7"},
      // Strict JSON around a complete manifest.
      {R"({"version":1,"files":{},"archive":["a",1,"h"]} x)",
       "trailing characters at line 1 column 48"},
      {"[1,{},[\"a\",1,\"h\"]]\n\n{}", "trailing characters at line 3 column 1"},
      {"\xEF\xBB\xBF{\"version\":1,\"files\":{},\"archive\":[\"a\",1,\"h\"]}",
       "unexpected byte-order mark at line 1 column 1"},
  };
  for (const BadCase& c : cases) {
    const auto result = read_manifest_text(c.input);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error(), c.error) << c.input;
  }
}

// The same templates from a parsed value: no position; members in byte order of their names;
// an over-long array is an invalid length.
TEST(ManifestRead, ValueErrors) {
  const std::vector<BadCase> cases = {
      {"null", "invalid type: null, expected struct Manifest"},
      {"\"m\"", R"(invalid type: string "m", expected struct Manifest)"},
      {"[]", "invalid length 0, expected struct Manifest with 3 elements"},
      {R"([1,{},["a",1,"h"],4])", "invalid length 4, expected fewer elements in array"},
      {R"([1,{"p":[5,"h",6,7]},["a",1,"h"]])",
       "invalid length 4, expected fewer elements in array"},
      {R"([1,{"p":[5]},["a",1,"h"]])",
       "invalid length 1, expected struct ManifestEntry with 2 elements"},
      {R"({"Version":7,"files":{},"archive":["a",1,"h"]})", "missing field `version`"},
      {R"({"files":{}})", "missing field `version`"},
      {R"({"version":1,"files":{}})", "missing field `archive`"},
      {R"({"version":true,"files":{},"archive":["a",1,"h"]})",
       "invalid type: boolean `true`, expected u32"},
      {R"({"version":4294967296,"files":{},"archive":["a",1,"h"]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-7,"files":{},"archive":["a",1,"h"]})",
       "invalid value: integer `-7`, expected u32"},
      {R"({"version":7.0,"files":{},"archive":["a",1,"h"]})",
       "invalid type: floating point `7.0`, expected u32"},
      {R"({"version":"7","files":{},"archive":["a",1,"h"]})",
       R"(invalid type: string "7", expected u32)"},
      {R"({"version":1,"files":[],"archive":["a",1,"h"]})",
       "invalid type: sequence, expected a map"},
      {R"({"version":1,"files":{"p":{"size":1}},"archive":["a",1,"h"]})", "missing field `hash`"},
      {R"({"version":1,"files":{},"archive":["a",1.5,"h"]})",
       "invalid type: floating point `1.5`, expected u64"},
      // Byte order of names: "archive" < "files" < "version", "a" < "b".
      {R"({"version":"x","archive":null})", "invalid type: null, expected struct ArchiveEntry"},
      {R"({"version":"x","files":7})", "invalid type: integer `7`, expected a map"},
      {R"({"version":1,"archive":["a",1,"h"],"files":{"b":[1,2],"a":[true,"h"]}})",
       "invalid type: boolean `true`, expected u64"},
  };
  for (const BadCase& c : cases) {
    const auto result = read_manifest_value(json::parse(c.input));
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error(), c.error) << c.input;
  }
}

TEST(ManifestRead, ValuesBuiltInCode) {
  // Signed integers that are not negative are integers like any other.
  json value = {{"version", std::int64_t{5}},
                {"files", json::object()},
                {"archive", {"a", std::int64_t{9}, "h"}}};
  const auto manifest = read_manifest_value(value);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(*manifest, (Manifest{5, {}, {"a", 9, "h"}}));

  value["version"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(read_manifest_value(value).error(), "invalid type: floating point `NaN`, expected u32");
  value["version"] = 1;
  value["archive"][0] = json::binary({1, 2});
  EXPECT_EQ(read_manifest_value(value).error(), "invalid type: byte array, expected a string");
}

TEST(ManifestRead, FoundDescriptions) {
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {18446744073709551615u, "integer `18446744073709551615`"},
      {7.0, "floating point `7.0`"},
      {2.5e-7, "floating point `2.5e-7`"},
      {"say \"hi\"\\\n", R"(string "say \"hi\"\\\n")"},
      {json::array({1}), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [value, found] : cases)
    EXPECT_EQ(launcher_lib::json_text::describe_value(value), found) << value.dump();
}

// Bodies that are not manifests at all: each ends in an error, none crashes or hangs.
TEST(ManifestRead, HostileTextEndsInAnError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "syntax error"},
      {"<html><body>502 Bad Gateway</body></html>", "syntax error"},
      {R"({"version":1,})", "syntax error"},
      {R"([1,{},["a",1,"h"],])", "syntax error"},
      {R"({"version":1 /* one */})", "syntax error"},
      {"[1, // one\n{},[\"a\",1,\"h\"]]", "syntax error"},
      {"{'version':1}", "syntax error"},
      {R"({"version":01})", "syntax error"},
      {R"({"version":NaN})", "syntax error"},
      {"{\"x\":\"\xFF\"}", "syntax error"},
      {"{\"x\":\"\xC0\x80\"}", "syntax error"},
      {R"({"x":"\ud800"})", "syntax error"},
      {"{\"x\":\"tab\there\"}", "syntax error"},
      {R"({"x":"\udc00"})", "syntax error"},
      {R"({"x":"\ud800\u0041"})", "syntax error"},
      {R"({"x":"\ud800"})", "syntax error"},
      {R"({"x":"\x"})", "syntax error"},
      {R"({"x":"\u12G4"})", "syntax error"},
      {"{\"x\":\"\xE0\x80\x80\"}", "syntax error"},
      {"{\"x\":\"\xED\xA0\x80\"}", "syntax error"},
      {"{\"x\":\"\xF4\x90\x80\x80\"}", "syntax error"},
      {"{\"x\":\"\xE2\x82\"}", "syntax error"},
      {"{\"x\":\"\x80\"}", "syntax error"},
      {"{\"x\":\"\x7F\x1F\"}", "syntax error"},
      {R"({"x":-})", "syntax error"},
      {R"({"x":1.})", "syntax error"},
      {R"({"x":1e})", "syntax error"},
      {R"({"x":.5})", "syntax error"},
      {R"({"x":+1})", "syntax error"},
      {R"({"x":[1,]})", "syntax error"},
      {R"({"x":{"a":1,}})", "syntax error"},
      {R"({"x":{1:2}})", "syntax error"},
      {R"({"x":nul})", "syntax error"},
      {R"({"x":truex})", "syntax error"},
      {R"({"version":1,"files":{},"archive":["a",1,"h"])", "syntax error"},

      {R"({"version":1e400})", "number out of range"},
      {R"({"x":-1e400})", "number out of range"},
      {"{\"x\":" + std::string(100000, '['), "recursion limit exceeded"},
      {std::string(100000, '['), "invalid type: sequence, expected u32"},
      {"[1,{\"p\":" + std::string(100000, '{'), "syntax error"},
      {R"({"version":)" + std::string(100000, '9') + "}", "number out of range"},
  };
  for (const auto& [input, start] : cases) {
    const auto result = read_manifest_text(input);
    ASSERT_FALSE(result.has_value()) << input.substr(0, 80);
    EXPECT_TRUE(result.error().starts_with(start)) << input.substr(0, 80) << ": " << result.error();
    EXPECT_NE(result.error().find(" at line 1 column "), std::string::npos) << result.error();
  }
}

// Syntax errors are placed like every other fault: at the last byte read of the token that
// was refused, never at the byte of look-ahead after a number.
TEST(ManifestRead, SyntaxErrorPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", " at line 1 column 0"},
      {"\n\n  [", " at line 3 column 3"},
      {R"({"version" 1})", " at line 1 column 12"},
      {"[1 2]", " at line 1 column 4"},
      {"{\"x\":[1,\n  22 3]}", " at line 2 column 6"},
      {"[1 2", " at line 1 column 4"},
      {R"({"version":1e400})", " at line 1 column 16"},
      {R"({"version":1e400)", " at line 1 column 16"},
      {R"({"version":1 "files":{}})", " at line 1 column 20"},
      {R"({"version":tru})", " at line 1 column 15"},
  };
  for (const auto& [input, position] : cases) {
    const auto result = read_manifest_text(input);
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_TRUE(result.error().ends_with(position)) << input << ": " << result.error();
  }
}

TEST(ManifestRead, LargeGarbageBodies) {
  // 100 MB of arbitrary bytes: refused at the first one.
  std::string noise(100u << 20, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  noise[0] = '\x01';
  // A foreign member whose string never ends: the whole body is read once, then refused.
  std::string unterminated = R"({"version":1,"junk":")";
  unterminated.append(16u << 20, 'x');
  for (const std::string* body : {&noise, &unterminated}) {
    const auto result = read_manifest_text(*body);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("syntax error")) << result.error().substr(0, 200);
    EXPECT_LT(result.error().size(), 200u) << "the message does not echo the body";
  }
}

TEST(ManifestWrite, EntryIsAnObjectOfSizeAndHash) {
  const ManifestEntry entry{18446744073709551615u, "d41d8cd98f00b204e9800998ecf8427e"};
  const json value = launcher_lib::downloader::manifest_entry_to_json(entry);
  EXPECT_EQ(value.dump(),
            R"({"hash":"d41d8cd98f00b204e9800998ecf8427e","size":18446744073709551615})");

  const LocalFileMap files = {{"b/z.dat", {0, "00"}}, {"a.txt", {3, "ff"}}};
  EXPECT_EQ(json(files).dump(),
            R"({"a.txt":{"hash":"ff","size":3},"b/z.dat":{"hash":"00","size":0}})");

  // What is written reads back as the same entry.
  const auto manifest =
      read_manifest_value({{"version", 0}, {"files", {{"p", value}}}, {"archive", {"a", 0, ""}}});
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->files.at("p"), entry);
}

}  // namespace
