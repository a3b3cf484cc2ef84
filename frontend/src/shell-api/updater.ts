import { Channel, invoke } from "./core";

export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string;
  body?: string;
  rawJson: Record<string, unknown>;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// A launcher update offered by the shell's self-updater, held as resource `rid` in the shell.
export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
  }

  // Downloads, verifies and installs the update; `onEvent` receives Started, Progress...,
  // Finished in order. Resolves after the installation.
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>(onEvent);
    return invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: channel });
  }
}

// Asks the self-updater whether a newer launcher is published: an Update, or null.
export async function check(): Promise<Update | null> {
  const meta = await invoke("plugin:updater|check", {});
  return meta ? new Update(meta) : null;
}
