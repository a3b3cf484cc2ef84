#include "platform.h"

namespace launcher_lib::platform {

std::expected<std::filesystem::path, std::string> home_dir() {
  return std::unexpected(std::string("Failed to resolve home directory"));
}
std::expected<std::filesystem::path, std::string> data_dir() {
  return std::unexpected(std::string("Failed to resolve local data directory"));
}
std::expected<std::filesystem::path, std::string> client_install_dir() {
  return data_dir();
}
std::expected<std::filesystem::path, std::string> otclient_config_dir() {
  return home_dir();
}

}  // namespace launcher_lib::platform
