// Finding the game client among the running processes: the names it may run under, and a scan
// of every process and thread of the system for one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace launcher_lib::commands::client_process {

// Full Unicode lower-casing of valid UTF-8 text ("ÄRGER" gives "ärger").
std::string lower_case(std::string_view text);

// The executable names a configured "CLIENTS" value lists, lower-cased: the string values of
// an object (its member names are display labels; other values are skipped). Empty for no
// value or any value that is not an object.
std::vector<std::string> client_names(const std::optional<nlohmann::json>& clients);

// Whether a process or thread whose short name (the name field of /proc/{pid}/task/{tid}/stat,
// at most 15 bytes), decoded with `os::utf8_lossy` (each maximal invalid subsequence
// one U+FFFD) and lower-cased, equals one of `names` exactly. Every process and every thread
// of the system is visited, whoever owns it; entries that cannot be read, and zombies (exited,
// not yet reaped), take no part. The entries are read in parallel on the "process-scan" pool
// (one job per worker, as many workers as cores, 2 to 8; its jobs take no lock), made by the
// first call. Blocks the calling thread; any thread.
bool any_process_named(const std::vector<std::string>& names);

}  // namespace launcher_lib::commands::client_process
