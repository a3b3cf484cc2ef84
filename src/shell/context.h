// The application context: everything the shell needs to know about this application before
// it opens a window, as compiled-in constants. Built once on the start-up thread, read-only
// afterwards, so any thread may read it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher_shell {

inline constexpr std::string_view kProductName = "Quillan Launcher";
// The project's version (CMakeLists.txt), which the package carries as well.
inline constexpr std::string_view kVersion = LAUNCHER_VERSION;
// Reverse-domain identifier; also names the application's data directory.
inline constexpr std::string_view kIdentifier = "net.quillan.launcher";
// The package format this build installs updates as ("plugin:app|bundle_type").
inline constexpr std::string_view kBundleType = "deb";
// The version of our desktop shell ("plugin:app|shell_version").
inline constexpr std::string_view kShellVersion = "0.1.0";
// The label of the one window; the permission set grants to it.
inline constexpr std::string_view kMainWindowLabel = "main";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct WindowConfig {
  std::string label;
  std::string title;
  double width = 800, height = 600;
  bool center = false, resizable = true, transparent = false, decorations = true;
  std::string url;  // the start page on the application's scheme
};

struct PackageInfo {
  std::string name, authors, description, crate_name;
  SemVer version;
};

// The embedded asset set handed to the start-up thread.
struct AssetSet;

struct AppContext {
  WindowConfig window;
  PackageInfo package;
  std::string identifier;
  std::string bundle_type;
  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  nlohmann::json plugin_settings;
  // Default window icon: 32 x 32 RGBA, not premultiplied, rows from the top.
  std::array<std::uint8_t, 32 * 32 * 4> icon{};
  const AssetSet* assets = nullptr;
};

// Builds the context from the constants. Returns the failure text when a constant does not
// parse (cannot happen with the compiled-in values).
std::expected<AppContext, std::string> build_context(const AssetSet* assets);

// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part); the failure text otherwise.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The application data directory: the user's data directory (XDG_DATA_HOME when absolute,
// else ~/.local/share) joined with `kIdentifier`. Not created. Any thread.
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace launcher_shell
