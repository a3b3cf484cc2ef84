// The script the shell installs at document start in its own pages: `window.__SHELL__`.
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

}  // namespace launcher_shell
