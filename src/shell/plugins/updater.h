// The self-updater ("plugin:updater|..."), configured from the application context's `updater`
// settings ({"endpoints": [template, ...], "pubkey": base64 minisign public key}).
//
// Commands (all answer from the blocking pool; the GTK main thread never waits):
//   check {}                        null when nothing newer is published, else
//                                   {rid, currentVersion, version, date?, body?, rawJson}
//   download {rid, onEvent?}        downloads the package into a temporary file and verifies its
//                                   signature against `pubkey`; keeps it for `install`
//   install {rid}                   installs the package `download` kept, as a Debian package
//   download_and_install {rid, onEvent?}   both in one call
// `onEvent` is a page channel; it receives {"event":"Started","data":{"contentLength"?}}, one
// {"event":"Progress","data":{"chunkLength"}} per received piece, then {"event":"Finished"}
// once the package is downloaded and its signature holds. A package whose signature does not
// verify is deleted and never installed. Failures answer with a text.
#pragma once

#include "shell/plugin.h"

namespace launcher_shell {

PluginPtr make_updater_plugin();

}  // namespace launcher_shell
