// The client file commands: the local scan and the orphan clean-up of the install directory,
// exposed as they are. Neither looks at the game process or the staged update, and neither
// emits an event. Both block the calling thread (a command's task).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_lib::commands::files {

// Every regular file below the install directory: {"rel/path": {"hash": MD5, "size": N}, ...}
// with the paths in byte order; {} when nothing is installed. Fails only with the install
// directory's error.
std::expected<nlohmann::json, std::string> read_client_files();

// Deletes every regular file below the install directory that `manifest` (any JSON value, read
// as a `Manifest`) does not list, and answers the relative paths it deleted, in order. Fails
// with the install directory's error (tested first) or "Invalid manifest: {}" (the reader's
// message); a file that cannot be deleted is just left out of the answer.
std::expected<std::vector<std::string>, std::string> clean_client(const nlohmann::json& manifest);

}  // namespace launcher_lib::commands::files
