// The self-updater ("plugin:updater|..."), configured from the application context's `updater`
// settings ({"endpoints": [template, ...], "pubkey": base64 minisign public key}). The flow
// itself, and what a package must pass before it is installed, is the core's
// (updater/self_update.h); this plugin reads the page's arguments and carries the progress to
// the page.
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
// once the package is downloaded and verified. Failures answer with a text; a `rid` that is
// not an update id reads "invalid args `rid` for the updater: expected an update id".
//
// Packages are deleted when the launcher ends (`on_exit`: the window closed, an exit or
// restart, a termination signal); directories left by an earlier run are deleted at start.
#pragma once

#include "shell/plugin.h"

namespace launcher_shell {

PluginPtr make_updater_plugin();

}  // namespace launcher_shell
