// The two directories everything on disk hangs from. Both are derived from the environment
// and the user database on every call; nothing is cached or created. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace launcher_lib::platform {

// The user's local data directory joined with "Quillan" and "varno", or
// "Failed to resolve local data directory".
std::expected<std::filesystem::path, std::string> client_install_dir();

// The user's home directory joined with ".otclient", or "Failed to resolve home directory".
std::expected<std::filesystem::path, std::string> otclient_config_dir();

// The user's home directory (HOME when set and not empty, else the user database), if any.
std::expected<std::filesystem::path, std::string> home_dir();

// XDG_DATA_HOME when absolute, else home / ".local/share", if any.
std::expected<std::filesystem::path, std::string> data_dir();

}  // namespace launcher_lib::platform
