// The self-updater ("plugin:updater|..."), configured from the application context's `updater`
// settings ({"endpoints": [template, ...], "pubkey": base64 minisign public key}).
//
// Commands (all answer from the blocking pool; the GTK main thread never waits):
//   check {}                        null when nothing newer is published, else
//                                   {rid, currentVersion, version, date?, body?, rawJson}
//   download {rid, onEvent?}        downloads the package and verifies it; keeps it for
//                                   `install`
//   install {rid}                   installs the package `download` kept, as a Debian package
//   download_and_install {rid, onEvent?}   both in one call
// `onEvent` is a page channel; it receives {"event":"Started","data":{"contentLength"?}}, one
// {"event":"Progress","data":{"chunkLength"}} per received piece, then {"event":"Finished"}
// once the package is downloaded and verified. Failures answer with a text.
//
// What gets installed: only an https package (redirects included), of bounded size and time
// (updater/fetch.h), whose signature holds against `pubkey` and whose own control fields say it is
// the launcher's package at exactly the announced version, newer than the running one. It is kept
// in a directory only this user can enter and checked again right before dpkg reads it. A package
// is deleted on every failure, after its install, and when the launcher ends (`on_exit`: the
// window closed, an exit or restart, a termination signal); directories left by an earlier run
// are deleted at start.
#pragma once

#include "shell/plugin.h"

namespace launcher_shell {

PluginPtr make_updater_plugin();

}  // namespace launcher_shell
