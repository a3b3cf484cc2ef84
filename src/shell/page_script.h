// The scripts the shell installs at document start in its pages. Their texts are
// `src/shell/page/*.js`, embedded at build time; the constants below are filled into them.
//
// `window.__SHELL__`, in the application's own pages:
//
//   invoke(name, args) -> Promise     resolved with the command's result, rejected with its
//                                     error value (a JSON string for every failure)
//   transformCallback(fn, once)       registers a page callback, returns its numeric id
//   unregisterCallback(id)
//   listen(event, handler) -> Promise<unlisten function>
//   emit(event, payload), emitTo(target, event, payload)
//   Channel                           a callback the shell can stream messages to
//
// Requests go as `fetch` POSTs with a JSON body to `kIpcScheme`://localhost/<name>; when the
// custom scheme cannot be reached the script-message handler `kMessageHandler` is used.
#pragma once

#include <string>
#include <string_view>

namespace launcher_shell {

inline constexpr std::string_view kAppScheme = "launcher";
inline constexpr std::string_view kIpcScheme = "launcher-ipc";
inline constexpr std::string_view kAppOrigin = "launcher://localhost";
inline constexpr std::string_view kMessageHandler = "__shell";

// The script text of `window.__SHELL__`.
std::string_view shell_page_script();

// The content type with which a page's request to `kIpcScheme` arrives when its body was held
// as a Blob, a File, a stream or a FormData with a file part. The shell cannot read such a
// body (the web engine ends the process when asked for it), so the script below sends it empty
// and marked with this type, and the shell answers it with an error.
inline constexpr std::string_view kUnreadableBodyType = "application/x-launcher-unreadable-body";

// The script that keeps such bodies away from the shell, installed at document start in every
// frame before any page script runs: `fetch`, `Request`, `XMLHttpRequest` and `sendBeacon`
// towards `kIpcScheme` send them empty and marked (a beacon is not sent at all), and workers,
// whose requests no page script could guard, cannot be made. Requests to other addresses are
// left as they are.
std::string_view body_guard_script();

}  // namespace launcher_shell
