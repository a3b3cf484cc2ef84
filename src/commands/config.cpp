/*
 * Parses the JSON document compiled into the executable once, into a process-wide slot, and
 * answers key lookups resolved for the build platform. `init_config` or `init_config_from` must
 * succeed before any lookup; a lookup made earlier ends the process with status 101. A configured
 * value that is an object holding any platform key is read per platform: only its `kPlatform`
 * member counts.
 */
#include "commands/config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "json/error.h"

extern "C" {
// Supplied from outside with C linkage; the text is read by its byte count, so it needs no
// terminating NUL.
extern const unsigned char launcher_config_document[];
extern const unsigned long launcher_config_document_size;
}

namespace launcher_lib::commands::config {

namespace {

// `CONFIG`: the parsed document, set once and never freed. An atomic pointer rather than a
// plain value so that a reader on another thread sees either nothing or the whole tree.
std::atomic<const nlohmann::json*> CONFIG{nullptr};

constexpr std::string_view kPlatformKeys[] = {"windows", "linux", "macos"};

// Every fatal path here exits with status 101.
[[noreturn]] void fatal(std::string_view message) {
  std::fputs(std::string(message).append("\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(101);
}

// One platform key is enough: {"windows": "x"} counts as per-platform, so a lookup on linux finds
// none instead of the whole object.
bool is_per_platform(const nlohmann::json& value) {
  if (!value.is_object())
    return false;
  for (auto platform : kPlatformKeys) {
    if (value.contains(platform))
      return true;
  }
  return false;
}

}  // namespace

std::string_view embedded_document() {
  return {reinterpret_cast<const char*>(launcher_config_document), launcher_config_document_size};
}

std::expected<void, std::string> init_config_from(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return std::unexpected(fmt::format("Invalid launcher-config.json: {}",
                                       json_text::without_exception_tag(error.what())));
  }
  // The tree is kept only if the slot is still empty; when the exchange fails, `stored` frees this
  // second tree and the first one stays.
  auto stored = std::make_unique<const nlohmann::json>(std::move(parsed));
  const nlohmann::json* expected = nullptr;
  if (!CONFIG.compare_exchange_strong(expected, stored.get(), std::memory_order_acq_rel))
    return std::unexpected(std::string("Config already initialized"));
  stored.release();  // lives as long as the process
  return {};
}

void init_config() {
  if (auto done = init_config_from(embedded_document()); !done)
    fatal(done.error());
}

std::optional<nlohmann::json> get_platform_value(std::string_view key) {
  const nlohmann::json* config = CONFIG.load(std::memory_order_acquire);
  if (config == nullptr)
    fatal("Config not initialized");
  // A document whose top level is not an object yields none for every key.
  if (!config->is_object())
    return std::nullopt;
  auto found = config->find(key);
  if (found == config->end())
    return std::nullopt;
  // For {"S3_CDN_URL": {"linux": "u"}} the answer is "u"; for a plain "u" it is "u" itself.
  if (is_per_platform(*found)) {
    auto member = found->find(kPlatform);
    if (member == found->end())
      return std::nullopt;
    return *member;
  }
  return *found;
}

std::expected<nlohmann::json, std::string> get_config(std::string_view key) {
  if (auto value = get_platform_value(key))
    return std::move(*value);
  return std::unexpected(fmt::format("Config key '{}' not set for platform '{}'", key, kPlatform));
}

}  // namespace launcher_lib::commands::config
