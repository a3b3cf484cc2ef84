#include "commands/config.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

extern "C" {
extern const unsigned char launcher_config_document[];
extern const unsigned long launcher_config_document_size;
}

namespace launcher_lib::commands::config {

std::string_view embedded_document() {
  return {reinterpret_cast<const char*>(launcher_config_document), launcher_config_document_size};
}

void init_config() {}

std::expected<void, std::string> init_config_from(std::string_view) {
  return {};
}

std::optional<nlohmann::json> get_platform_value(std::string_view) {
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> get_config(std::string_view key) {
  return std::unexpected(fmt::format("Config key '{}' not set for platform '{}'", key, kPlatform));
}

}  // namespace launcher_lib::commands::config
