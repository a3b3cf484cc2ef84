/*
 * Builds the download events' JSON payloads by hand and emits them through the app handle,
 * catching any std::exception an emit throws. The emit functions check the handle before
 * serialising, so no payload text is built when there is no app.
 */
#include "downloader/event_payloads.h"

#include <exception>

#include <fmt/format.h>

#include "json/describe.h"
#include "json/number.h"

namespace launcher_lib::downloader {
namespace {

// Every emit passes through here: a null handle does nothing, and an emitter that throws is
// ignored so that reporting never ends a run.
void emit_quietly(const AppHandle& app, std::string_view event, std::string_view payload) {
  if (!app)
    return;
  try {
    app->emit(event, payload);
  } catch (const std::exception&) {
    // Fire-and-forget: a failed emit never stops a run.
  }
}

}  // namespace

std::string to_json_text(const DownloadProgress& progress) {
  return fmt::format(R"({{"received":{},"total":{},"speed":{}}})", progress.received,
                     progress.total, json_text::format_f64(progress.speed));
}

std::string to_json_text(const DownloadComplete& complete) {
  // fmt writes a bool as true or false, so success=false, errors {"x"} and 0 files give
  // {"success":false,"errors":["x"],"files_downloaded":0}.
  std::string out = fmt::format(R"({{"success":{},"errors":[)", complete.success);
  // A comma goes before every error but the first, so an empty list stays "[]".
  bool first = true;
  for (const std::string& error : complete.errors) {
    if (!first)
      out.push_back(',');
    first = false;
    out += json_text::string_literal(error);
  }
  out += fmt::format(R"(],"files_downloaded":{}}})", complete.files_downloaded);
  return out;
}

void emit_download_progress(const AppHandle& app, const DownloadProgress& progress) {
  if (app)
    emit_quietly(app, kDownloadProgressEvent, to_json_text(progress));
}

void emit_download_complete(const AppHandle& app, const DownloadComplete& complete) {
  if (app)
    emit_quietly(app, kDownloadCompleteEvent, to_json_text(complete));
}

// No null check is needed here, because the payload is the literal null and nothing is built
// before emit_quietly checks.
void emit_update_staged(const AppHandle& app) {
  emit_quietly(app, kUpdateStagedEvent, "null");
}

}  // namespace launcher_lib::downloader
