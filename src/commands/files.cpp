/*
 * Exposes the install directory's local file scan as JSON, and deletes installed files that a
 * manifest, given as any JSON value, does not list. Both fail first with the install directory's
 * error.
 */
#include "commands/files.h"

#include <fmt/format.h>

#include "downloader/client_manifest.h"
#include "downloader/orphans.h"
#include "downloader/scan.h"
#include "platform.h"

namespace launcher_lib::commands::files {

std::expected<nlohmann::json, std::string> read_client_files() {
  auto install_dir = platform::client_install_dir();
  if (!install_dir)
    return std::unexpected(install_dir.error());
  // An object value keeps its members sorted by name, so both levels come out in byte order.
  nlohmann::json answer = nlohmann::json::object();
  // Each key is a path relative to the install directory, and each value is that file's manifest
  // entry in JSON form.
  for (const auto& [path, entry] : downloader::read_local_files(*install_dir))
    answer[path] = downloader::manifest_entry_to_json(entry);
  return answer;
}

std::expected<std::vector<std::string>, std::string> clean_client(const nlohmann::json& value) {
  auto install_dir = platform::client_install_dir();
  if (!install_dir)
    return std::unexpected(install_dir.error());
  // The value is read into a `Manifest` first, so a malformed manifest deletes nothing.
  auto manifest = downloader::read_manifest_value(value);
  if (!manifest)
    return std::unexpected(fmt::format("Invalid manifest: {}", manifest.error()));
  return downloader::clean_orphaned_files(*install_dir, manifest->files);
}

}  // namespace launcher_lib::commands::files
