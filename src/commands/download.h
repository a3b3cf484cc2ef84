// The engine's process-wide state and its commands.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "downloader/types.h"
#include "http/client.h"
#include "runtime/runtime.h"

namespace launcher_lib::commands::download {

using StagedSlot = runtime::Mutex<std::optional<downloader::StagedUpdate>>;

// `STAGED_UPDATE`: made on first use holding none; FIFO lock, `try_lock` never waits.
StagedSlot& STAGED_UPDATE();

// `HTTP_CLIENT`: the one HTTP client of the engine, made by the first caller; every later
// caller gets a copy of the same handle (callers arriving while it is made wait for it).
// When it cannot be made: "Failed to create HTTP client: {}" with the client's description
// goes to standard error, none is returned, the slot stays empty and the next call tries
// again. Any thread.
std::optional<http::Client> HTTP_CLIENT();

// The base address of this platform's client files: the "S3_CDN_URL" value as configured
// (unchanged, a trailing "/" kept), or "S3_CDN_URL not configured for this platform" when it
// is absent or not a string. Needs `CONFIG`. Any thread.
std::expected<std::string, std::string> get_cdn_url();

// The rule of `get_cdn_url` over a configured value (none when absent).
std::expected<std::string, std::string> cdn_url_from(const std::optional<nlohmann::json>& value);

// Whether the game client runs: true when the short name of a process or thread of the
// system (the kernel's, at most 15 bytes), lower-cased, equals one of the string values of
// the platform's "CLIENTS" object, lower-cased. False, without looking at processes, when no
// name is configured. Never fails: unreadable entries take no part. Blocks its thread for one
// scan of the process list; call from a task. Needs `CONFIG`.
bool is_client_running();

}  // namespace launcher_lib::commands::download
