// The IPC wire form: names from the request address, bodies, fallback messages, answers.
#include "shell/ipc_codec.h"

#include <string>

#include <gtest/gtest.h>

namespace launcher_shell {
namespace {

using nlohmann::json;

// The command name is the decoded path of the request address. Percent escapes are decoded, the
// query is cut, and trailing spaces are kept.
TEST(IpcRequest, NamesAreDecodedFromTheAddress) {
  struct Case {
    const char* uri;
    const char* name;
  };
  // %2F is decoded into a '/' that stays inside the name, so the name is not split on slashes
  // after decoding.
  const Case cases[] = {
      {"launcher-ipc://localhost/get_config", "get_config"},
      {"launcher-ipc://localhost/plugin%3Astore%7Cload", "plugin:store|load"},
      {"launcher-ipc://localhost/get%20config%20", "get config "},
      {"launcher-ipc://localhost/plugin:app|name?x=1", "plugin:app|name"},
      {"launcher-ipc://localhost/a%2Fb", "a/b"},
  };
  for (const auto& c : cases) {
    // The content type and body are fixed here, so only the address affects the result.
    auto r = decode_ipc_request(c.uri, "application/json", "{}");
    ASSERT_TRUE(r) << c.uri << ": " << r.error();
    EXPECT_EQ(r->name, c.name);
  }
  // An empty path, a missing path, and a name starting with a decoded NUL byte are all refused
  // with the same text.
  for (const char* uri : {"launcher-ipc://localhost/", "launcher-ipc://localhost",
                          "launcher-ipc://localhost/%00get_config"}) {
    auto r = decode_ipc_request(uri, "application/json", "{}");
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error(), "IPC request names no command");
  }
}

TEST(IpcRequest, BodiesBecomeArguments) {
  const std::string uri = "launcher-ipc://localhost/get_config";
  // Under a JSON content type, an object body becomes the argument value unchanged.
  auto object = decode_ipc_request(uri, "application/json", R"({"key":"A"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(std::get<json>(object->args), (json{{"key", "A"}}));
  // An empty body is no arguments; any JSON value is passed on for the command to judge.
  EXPECT_EQ(std::get<json>(decode_ipc_request(uri, "application/json", "")->args), json::object());
  // An empty content type is still parsed as JSON, and a non-object value such as an array is
  // passed through as it is.
  EXPECT_EQ(std::get<json>(decode_ipc_request(uri, "", "[1]")->args), json::array({1}));
  // The explicit length 2 keeps the NUL byte. Under application/octet-stream the body arrives as
  // raw bytes, including 0x00 and 0xff.
  auto raw = decode_ipc_request(uri, "application/octet-stream", std::string("\0\xff", 2));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<launcher_lib::RawBytes>(raw->args), (launcher_lib::RawBytes{0, 0xff}));

  // A truncated body fails, and the parser's own detail is appended after the fixed prefix.
  auto bad = decode_ipc_request(uri, "application/json", "{\"key\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("IPC request body is not valid JSON: ")) << bad.error();
  // Nesting at the limit parses; one level more is refused; brackets in strings don't count.
  const std::string at_limit = std::string(kMaxIpcDepth, '[') + std::string(kMaxIpcDepth, ']');
  EXPECT_TRUE(decode_ipc_request(uri, "application/json", at_limit));
  auto deep = decode_ipc_request(uri, "application/json", "[" + at_limit + "]");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "IPC request body is nested too deeply");
  // The 1000 brackets sit inside a string that ends only after an escaped quote, so the depth
  // count must skip string contents and treat \" as part of the string.
  EXPECT_TRUE(decode_ipc_request(uri, "application/json",
                                 "{\"a\":\"" + std::string(1000, '[') + "\\\"\"}"));
  // Here the brackets are real nesting once the body string is parsed as JSON, so a fallback
  // message hits the same depth limit as a request body.
  EXPECT_EQ(decode_ipc_message(R"({"cmd":"x","body":")" + std::string(1000, '[') + "\"}").error(),
            "IPC request body is nested too deeply");
  // A body one byte over kMaxIpcBody is refused by size alone, even though it is only whitespace.
  auto huge = decode_ipc_request(uri, "application/json", std::string(kMaxIpcBody + 1, ' '));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "IPC request body is too large");
}

TEST(IpcMessage, FallbackMessagesCarryNameAndBody) {
  auto ok = decode_ipc_message(R"({"cmd":"plugin:app|name","body":"{\"a\":1}"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "plugin:app|name");
  EXPECT_EQ(std::get<json>(ok->args), (json{{"a", 1}}));
  // The malformed cases are: empty text, text that is not JSON, a non-object, a missing cmd, a
  // non-string cmd, and a non-string body. All share one message.
  for (const char* bad :
       {"", "nonsense", "[]", R"({"body":"{}"})", R"({"cmd":5})", R"({"cmd":"x","body":{}})"})
    EXPECT_EQ(decode_ipc_message(bad).error(), "IPC message is malformed") << bad;
  // An empty cmd is reported like an address that names no command, not as malformed.
  EXPECT_EQ(decode_ipc_message(R"({"cmd":""})").error(), "IPC request names no command");
  EXPECT_TRUE(decode_ipc_message(R"({"cmd":"x","body":"{"})")
                  .error()
                  .starts_with("IPC request body is not valid JSON: "));
}

TEST(IpcReply, EnvelopeHoldsOutcomeAndValue) {
  // The reply is compared after parsing, so the member order in the encoded text does not matter.
  EXPECT_EQ(json::parse(encode_ipc_reply(true, json{{"b", 1}, {"a", 2}})),
            (json{{"ok", true}, {"value", {{"a", 2}, {"b", 1}}}}));
  EXPECT_EQ(json::parse(encode_ipc_reply(false, "Command x not found")),
            (json{{"ok", false}, {"value", "Command x not found"}}));
  // A value with invalid UTF-8 still makes a valid answer.
  auto text = encode_ipc_reply(true, std::string("a\xff"));
  // The invalid byte 0xff becomes U+FFFD, so the encoded reply still parses as JSON.
  EXPECT_EQ(json::parse(text)["value"], "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace launcher_shell
