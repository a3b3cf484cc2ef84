// The engine's process-wide state and its commands.
#pragma once

#include <optional>

#include "downloader/types.h"
#include "runtime/runtime.h"

namespace launcher_lib::commands::download {

using StagedSlot = runtime::Mutex<std::optional<downloader::StagedUpdate>>;

// `STAGED_UPDATE`: made on first use holding none; FIFO lock, `try_lock` never waits.
StagedSlot& STAGED_UPDATE();

}  // namespace launcher_lib::commands::download
