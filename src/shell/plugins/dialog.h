// The dialog plugin, over GTK dialogs, each modal to the launcher window and answered when
// the user closes it:
//   ask {message, title?, okLabel?, cancelLabel?}      -> true (yes) / false
//   confirm {message, title?, okLabel?, cancelLabel?}  -> true (ok) / false
//   message {message, title?, kind?}                   -> "Ok"
//   open {title?, directory?, multiple?, defaultPath?, filters?: [{name, extensions}]}
//                                                      -> path, list of paths, or null
//   save {title?, defaultPath?, filters?}              -> path or null
// `kind` is "info", "warning" or "error".
#pragma once

#include "shell/plugin.h"

namespace launcher_shell {

PluginPtr make_dialog_plugin();

}  // namespace launcher_shell
