// The settings-store plugin ("plugin:store|<command>"): key-value stores that the page opens by
// file name inside the application data directory, each persisted by a `store::Store`.
//
// Commands and their JSON arguments (`rid` is the number `load` returned):
//   load      {path, options?: {autoSave?: bool | milliseconds, defaults?: object}} → rid
//             Opens the store of that file (a relative path inside the data directory), or
//             gives the rid of the one already open: opening a name again gives the same store.
//             `autoSave` true (the default) saves 100 ms after the last change; a number sets
//             that delay; false or 0 saves only on `save`.
//   get_store {path}            → rid of the open store of that name, or null
//   get       {rid, key}        → [value, present]   (value null when absent)
//   set       {rid, key, value} → null
//   has       {rid, key}        → bool
//   delete    {rid, key}        → bool (whether the key was there)
//   clear     {rid}             → null (every key removed)
//   reset     {rid}             → null (back to the defaults)
//   keys | values | entries {rid} → [key…] | [value…] | [[key, value]…], in key order
//   length    {rid}             → number
//   save      {rid}             → null, after the file is written
//   reload    {rid}             → null, after the file is read again (unsaved changes dropped)
// Failures are JSON strings: the argument errors "invalid args `{}` for command `{}`: {}",
// "Invalid store path: {}", "resource id {} is invalid", and the store's own file errors.
//
// Threads: `handle` and `on_exit` run on the main thread. `load`, `save` and `reload` touch the
// disk on the blocking pool and answer from there; every other command answers at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/plugin.h"

namespace launcher_shell {

// Where the stores' files live; called for every `load`.
using DataDirFn = std::function<std::expected<std::filesystem::path, std::string>()>;

// The plugin over `data_dir` (by default the application data directory). `on_exit` writes
// every store's unsaved changes before the process ends.
PluginPtr make_store_plugin(DataDirFn data_dir = {});

}  // namespace launcher_shell
