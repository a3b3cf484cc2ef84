// The path group's commands over a table of inputs, and its argument and failure texts.
#include "shell/path_group.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace launcher_shell {
namespace {

using nlohmann::json;

// Each row is a command, its argument object and the exact JSON value it must return.
TEST(PathGroup, CommandsOverATable) {
  struct Case {
    const char* command;
    json args;
    json expected;
  };
  // A trailing slash is ignored by basename and dirname. extname returns the last extension
  // without its dot. A later absolute segment in join discards the earlier ones. normalize turns
  // an empty path into ".".
  const Case cases[] = {
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"join", {{"paths", {"/a", "b", "../c", "d/"}}}, "/a/c/d"},
      {"join", {{"paths", {"a", "/b"}}}, "/b"},
      {"normalize", {{"path", "/a/./b/../c//d"}}, "/a/c/d"},
      {"normalize", {{"path", ""}}, "."},
      {"resolve", {{"paths", {"/x", "y", ".."}}}, "/x"},
  };
  for (const auto& c : cases) {
    auto result = run_path_command(c.command, c.args);
    ASSERT_TRUE(result) << c.command;
    // The outer result says the command is known, and the inner one says it succeeded. Its error
    // text is printed when it did not.
    ASSERT_TRUE(*result) << c.command << " " << c.args.dump() << ": " << result->error();
    EXPECT_EQ(**result, c.expected) << c.command << " " << c.args.dump();
  }
}

TEST(PathGroup, FailuresAndArgumentErrors) {
  // "/" has no last component, so basename fails with a fixed message instead of returning an
  // empty string.
  EXPECT_EQ(run_path_command("basename", {{"path", "/"}})->error(), "Could not get file name");
  EXPECT_EQ(run_path_command("dirname", {{"path", "/"}})->error(),
            "Could not get parent directory");
  EXPECT_EQ(run_path_command("extname", {{"path", "/a/b"}})->error(), "Could not get extension");
  // Missing or wrongly typed members fail with the argument reader's text, which names the member
  // and the command.
  EXPECT_EQ(run_path_command("basename", json::object())->error(),
            "invalid args `path` for command `basename`: command basename missing required "
            "key path");
  EXPECT_EQ(run_path_command("join", {{"paths", {"a", 1}}})->error(),
            "invalid args `paths` for command `join`: invalid type: integer `1`, expected a "
            "string");
  // A directory number that maps to no base directory yields "unknown path".
  EXPECT_EQ(run_path_command("resolve_directory", {{"directory", 999}})->error(), "unknown path");
  // An unknown command leaves the outer result empty; it is not an error value.
  EXPECT_FALSE(run_path_command("tempdir", json::object()));
}

TEST(PathGroup, AppDataFollowsXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data-test", 1);
  // The base directory is passed as its integer value, and "path" is appended under the resolved
  // directory.
  auto dir = run_path_command(
      "resolve_directory",
      {{"directory", static_cast<int>(BaseDirectory::AppData)}, {"path", "settings.json"}});
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(dir && *dir);
  // The variable is read when the command runs, so it is unset only after the call. The result is
  // XDG_DATA_HOME, then the application identifier directory, then the requested path.
  EXPECT_EQ(**dir, "/tmp/xdg-data-test/net.quillan.launcher/settings.json");
}

}  // namespace
}  // namespace launcher_shell
