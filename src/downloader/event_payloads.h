// The engine's three events and the payloads of two of them. The engine reports to the page
// only through these: `download-progress` (a `DownloadProgress`), `download-complete` (a
// `DownloadComplete`) and `update-staged` (null).
//
// Payloads are compact JSON objects with their members in field order. Emitting is
// fire-and-forget: it goes to every listener, waits for none, and an emit that fails is
// ignored. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"

namespace launcher_lib::downloader {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
inline constexpr std::string_view kDownloadCompleteEvent = "download-complete";
inline constexpr std::string_view kUpdateStagedEvent = "update-staged";

struct DownloadProgress {
  std::uint64_t received = 0;  // bytes of the archive received in the current attempt
  std::uint64_t total = 0;     // bytes expected in all (0 in the up-to-date report)
  double speed = 0;            // bytes per second since the attempt's body began

  bool operator==(const DownloadProgress&) const = default;
};

struct DownloadComplete {
  bool success = false;
  std::vector<std::string> errors;  // the run's failure texts; empty on success
  std::uint32_t files_downloaded = 0;

  bool operator==(const DownloadComplete&) const = default;
};

// {"received":…,"total":…,"speed":…}; `speed` as `json_text::format_f64` writes it
// (0.0, 1048576.0, 1e+16; null when not finite).
std::string to_json_text(const DownloadProgress& progress);

// {"success":…,"errors":[…],"files_downloaded":…}; in each error `"`, `\` and the control
// characters are escaped, other text is written as UTF-8 unchanged, and bytes that are not
// UTF-8 (a file name, say) become U+FFFD so that the payload stays valid JSON.
std::string to_json_text(const DownloadComplete& complete);

// Each writes the payload once and emits it through `app`; nothing happens when `app` is
// null, and a failing emitter is ignored.
void emit_download_progress(const AppHandle& app, const DownloadProgress& progress);
void emit_download_complete(const AppHandle& app, const DownloadComplete& complete);
void emit_update_staged(const AppHandle& app);

}  // namespace launcher_lib::downloader
