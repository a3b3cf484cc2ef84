import type { Channel } from "./core";
import type { StoreOptions } from "./store";
import type { DownloadEvent, UpdateMetadata } from "./updater";

// What a command without arguments takes.
export type NoArgs = Record<string, never>;

// Every command the page sends, with its arguments and the value it answers: the program's own
// commands first, then the shell groups and plugins the page uses. A command answering null
// is `void`.
export interface Commands {
  get_config: { args: { key: string }; result: unknown };
  start_game: { args: { clientName: string }; result: void };
  apply_update: { args: NoArgs; result: void };
  clean_client: { args: { manifest: unknown }; result: string[] };
  repair_client: { args: NoArgs; result: void };
  start_download: { args: NoArgs; result: void };
  has_staged_update: { args: NoArgs; result: boolean };
  read_client_files: { args: NoArgs; result: Record<string, { hash: string; size: number }> };
  get_graphics_engine: { args: NoArgs; result: number };

  "plugin:event|listen": { args: { event: string; target: { kind: "Any" }; handler: number }; result: number };
  "plugin:event|unlisten": { args: { event: string; eventId: number }; result: void };
  "plugin:window|start_dragging": { args: { label: string }; result: void };
  "plugin:window|close": { args: { label: string }; result: void };
  "plugin:opener|open_url": { args: { url: string }; result: void };
  "plugin:process|restart": { args: NoArgs; result: void };
  "plugin:store|load": { args: { path: string; options: StoreOptions }; result: number };
  "plugin:store|get": { args: { rid: number; key: string }; result: [unknown, boolean] };
  "plugin:store|set": { args: { rid: number; key: string; value: unknown }; result: void };
  "plugin:updater|check": { args: NoArgs; result: UpdateMetadata | null };
  "plugin:updater|download_and_install": {
    args: { rid: number; onEvent: Channel<DownloadEvent> };
    result: void;
  };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];
