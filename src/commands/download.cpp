#include "commands/download.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "commands/client_process.h"
#include "commands/config.h"

namespace launcher_lib::commands::download {

StagedSlot& STAGED_UPDATE() {
  static StagedSlot* slot = new StagedSlot();
  return *slot;
}

std::optional<http::Client> HTTP_CLIENT() {
  static std::mutex* making = new std::mutex();
  static std::optional<http::Client>* slot = new std::optional<http::Client>();
  std::lock_guard lock(*making);
  if (!*slot) {
    auto client = http::Client::create();
    if (!client) {
      fmt::print(stderr, "Failed to create HTTP client: {}\n", client.error());
      return std::nullopt;
    }
    *slot = std::move(*client);
  }
  return *slot;
}

std::expected<std::string, std::string> cdn_url_from(const std::optional<nlohmann::json>& value) {
  if (value && value->is_string())
    return value->get<std::string>();
  return std::unexpected(std::string("S3_CDN_URL not configured for this platform"));
}

std::expected<std::string, std::string> get_cdn_url() {
  return cdn_url_from(config::get_platform_value("S3_CDN_URL"));
}

bool is_client_running() {
  auto names = client_process::client_names(config::get_platform_value("CLIENTS"));
  if (names.empty())
    return false;
  return client_process::any_process_named(names);
}

}  // namespace launcher_lib::commands::download
