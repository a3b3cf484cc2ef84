// The install and client-settings directories under each environment case.
#include "platform.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env.h"

namespace platform = launcher_lib::platform;
using launcher_test::ScopedEnv;

namespace {

// Reads the home directory from the user database entry for the real user id, giving an empty
// string when there is no entry or it has no directory.
std::string user_database_home() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Marker written into expected paths, stood for by the user database home when a case is checked.
constexpr const char* kDatabase = "<user database>";

// Only the first marker is replaced. For example, "<user database>/.otclient" becomes that home
// followed by "/.otclient".
std::string expand(std::string text) {
  if (auto at = text.find(kDatabase); at != std::string::npos)
    text.replace(at, std::string(kDatabase).size(), user_database_home());
  return text;
}

}  // namespace

TEST(PlatformPaths, FollowHomeAndXdgDataHome) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg_data_home;
    std::string install_dir;
    std::string config_dir;
  };
  const Case cases[] = {
      {"/h/player", std::nullopt, "/h/player/.local/share/Quillan/varno", "/h/player/.otclient"},
      {"/h/player", "/x/data", "/x/data/Quillan/varno", "/h/player/.otclient"},
      {"/h/player", "relative/data", "/h/player/.local/share/Quillan/varno", "/h/player/.otclient"},
      {"/h/player", "./data", "/h/player/.local/share/Quillan/varno", "/h/player/.otclient"},
      {"/h/player", "", "/h/player/.local/share/Quillan/varno", "/h/player/.otclient"},
      // An empty or missing HOME falls back to the user database.
      {"", "/x/data", "/x/data/Quillan/varno", "<user database>/.otclient"},
      {"", std::nullopt, "<user database>/.local/share/Quillan/varno", "<user database>/.otclient"},
      {std::nullopt, "relative", "<user database>/.local/share/Quillan/varno",
       "<user database>/.otclient"},
  };
  // Looked up once, so that cases needing the database home can be skipped on a machine that has
  // none.
  const bool have_database_home = !user_database_home().empty();
  // One process, the variables changed between calls: nothing may be cached.
  for (const auto& c : cases) {
    const std::string install = expand(c.install_dir);
    const std::string settings = expand(c.config_dir);
    // A changed install path means the case relies on the database home. Without one it cannot be
    // checked, so the case is skipped.
    if (!have_database_home && install != c.install_dir)
      continue;
    ScopedEnv env;
    env.set("HOME", c.home).set("XDG_DATA_HOME", c.xdg_data_home);
    const std::string label = "HOME=" + c.home.value_or("(unset)") +
                              " XDG_DATA_HOME=" + c.xdg_data_home.value_or("(unset)");
    // Both directories are read after the variables are set for this case, so each result must
    // follow the current environment.
    auto install_dir = platform::client_install_dir();
    ASSERT_TRUE(install_dir.has_value()) << label << ": " << install_dir.error();
    EXPECT_EQ(install_dir->string(), install) << label;
    auto config_dir = platform::otclient_config_dir();
    ASSERT_TRUE(config_dir.has_value()) << label << ": " << config_dir.error();
    EXPECT_EQ(config_dir->string(), settings) << label;
  }
}

TEST(PlatformPaths, FailWithoutAnyHomeDirectory) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to become a user without an entry in the user database";
  // Starts from an arbitrary uid and counts up until getpwuid finds no entry, so the child ends up
  // with no database home.
  uid_t stranger = 54321;
  while (getpwuid(stranger) != nullptr)
    ++stranger;

  // In a child that has become a user the database does not know: no HOME, no entry.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  // The child runs every check itself. Each failure exits with its own status from 11 to 16, and
  // 10 means setuid failed, so the parent can tell which check broke.
  if (pid == 0) {
    if (setuid(stranger) != 0)
      _exit(10);
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    auto install = platform::client_install_dir();
    auto settings = platform::otclient_config_dir();
    // Both lookups must fail, each with its exact error text.
    if (install || install.error() != "Failed to resolve local data directory")
      _exit(11);
    if (settings || settings.error() != "Failed to resolve home directory")
      _exit(12);
    // A relative XDG_DATA_HOME does not help; an absolute one does, for the install dir only.
    setenv("XDG_DATA_HOME", "relative", 1);
    if (platform::client_install_dir())
      _exit(13);
    setenv("XDG_DATA_HOME", "/x/data", 1);
    auto with_data = platform::client_install_dir();
    if (!with_data || with_data->string() != "/x/data/Quillan/varno")
      _exit(14);
    if (platform::otclient_config_dir())
      _exit(15);
    // An empty HOME counts as no HOME, so the settings directory still cannot be resolved.
    setenv("HOME", "", 1);
    if (platform::otclient_config_dir())
      _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child that died from a signal instead of exiting fails here, before its status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "the child's check number " << WEXITSTATUS(status) << " failed";
}
