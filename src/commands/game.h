// The game-start and graphics-engine commands.
//
// `start_game` starts a client variant from the install directory and returns without waiting
// for it. The started process is not tracked: a detached reaper thread waits for it so that it
// never stays behind as a zombie while the launcher runs, and it keeps running when the
// launcher ends. Both commands run as tasks; any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace launcher_lib::commands::game {

inline constexpr std::string_view kPendingUpdate =
    "PENDING_UPDATE:A new update has been downloaded. Please close any running game sessions to "
    "finish the update before playing.";

// Starts the executable that `CLIENTS` names for `client_name`, with the install directory as
// working directory and the launcher's environment and standard streams. Refuses while a
// staged update waits (unless `STAGED_UPDATE` is busy at that moment). Adds the mode bits 0755
// to a regular file that has no execute bit at all. Errors, in the order they are tested:
// kPendingUpdate, "CLIENTS not configured for this platform", "CLIENTS config is not an
// object", "Client '{}' not found in config", the install directory's error, "Client
// executable not found: {}", "Failed to launch game: {}".
std::expected<void, std::string> start_game(std::string_view client_name);

// The graphics engine the game client last used, from the line "graphicsEngine: N" of
// "config.otml" in its settings directory; 0 when the file or a readable line is missing.
// Fails only with "Failed to resolve home directory".
std::expected<std::int32_t, std::string> get_graphics_engine();

// The value of the first line of `text` that reads as "graphicsEngine:" and a signed 32-bit
// integer (white space trimmed around the line and the value), else 0. `text` is UTF-8.
std::int32_t parse_graphics_engine(std::string_view text);

}  // namespace launcher_lib::commands::game
