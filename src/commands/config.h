// The launcher configuration document compiled into the executable, and the process-wide
// set-once slot `CONFIG` that holds it parsed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace launcher_lib::commands::config {

// The platform this program is built for.
inline constexpr std::string_view kPlatform = "linux";

// The compiled-in document text (from the build option LAUNCHER_CONFIG_FILE).
std::string_view embedded_document();

// Parses the compiled-in document into `CONFIG`. On a document that does not parse: writes
// "Invalid launcher-config.json" and the reader's error to standard error and exits with
// status 101; on a second call: "Config already initialized", status 101.
// Main thread, before any other thread exists.
void init_config();

// Parses `text` and stores it in `CONFIG`; the error text instead of exiting. For tests and
// tools that bring their own document; `init_config` is built on it.
std::expected<void, std::string> init_config_from(std::string_view text);

// The value for `key` resolved for "linux"; none when absent. Exits with "Config not
// initialized" (status 101) when `CONFIG` is not set. Any thread.
std::optional<nlohmann::json> get_platform_value(std::string_view key);

// The `get_config` command: the value, or "Config key '{}' not set for platform '{}'".
std::expected<nlohmann::json, std::string> get_config(std::string_view key);

}  // namespace launcher_lib::commands::config
