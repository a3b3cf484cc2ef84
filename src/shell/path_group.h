// The "path" command group: pure path arithmetic plus the user's directories; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugin.h"

namespace launcher_shell {

// Base directories of `resolve_directory` ({"directory": n, "path"?: "..."}).
enum class BaseDirectory : int {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

// Runs one path command on `args`; none when `command` is not one of the eight.
std::optional<std::expected<nlohmann::json, std::string>> run_path_command(
    std::string_view command, const nlohmann::json& args);

PluginPtr make_path_group();

}  // namespace launcher_shell
