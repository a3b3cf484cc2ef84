// The opener plugin: `open_url` (addresses within the opener's scope: http, https, mailto,
// tel) and `reveal_item_in_dir`, plus the page-side link-click rule: a left click without
// Meta or Alt on a link with target "_blank", or a Ctrl- or Shift-click on any link, opens
// the address in the default browser and the window stays where it is.
#pragma once

#include "shell/plugin.h"

namespace launcher_shell {

PluginPtr make_opener_plugin();

}  // namespace launcher_shell
