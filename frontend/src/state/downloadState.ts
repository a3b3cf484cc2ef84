import { invoke, listen, type UnlistenFn } from "../shell-api";
import { errorText } from "./errorText";
import { Observable } from "./observable";

export type ClientState =
  | "idle"
  | "checking"
  | "downloading"
  | "up-to-date"
  | "complete"
  | "error"
  | "pending_update"
  | "applying";

export interface DownloadSnapshot {
  state: ClientState;
  overallProgress: number;
  overallReceived: number;
  overallTotal: number;
  speed: number;
  errors: string[];
}

export interface DownloadProgress {
  received: number;
  total: number;
  speed: number;
}

export interface DownloadComplete {
  success: boolean;
  errors: string[];
  files_downloaded: number;
}

export const INITIAL_DOWNLOAD: DownloadSnapshot = {
  state: "idle",
  overallProgress: 0,
  overallReceived: 0,
  overallTotal: 0,
  speed: 0,
  errors: [],
};

export const isReady = (s: DownloadSnapshot) => s.state === "complete" || s.state === "up-to-date";
export const hasPendingUpdate = (s: DownloadSnapshot) => s.state === "pending_update";

// The game client's state as the core reports it through its commands and its three events.
// Events apply in whatever state the model is in, so a late event overrides an earlier
// command result and the other way round.
export class DownloadState extends Observable<DownloadSnapshot> {
  constructor() {
    super(INITIAL_DOWNLOAD);
  }

  // Listens to the three events; resolves with the function that removes the listeners. A
  // listener the shell refuses is skipped: the others still follow the core.
  async listenToCore(): Promise<UnlistenFn> {
    const results = await Promise.allSettled([
      listen<DownloadProgress>("download-progress", (e) => this.onProgress(e.payload)),
      listen<DownloadComplete>("download-complete", (e) => this.onComplete(e.payload)),
      listen<null>("update-staged", () => this.onStaged()),
    ]);
    const unlisteners = results.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
    return () => unlisteners.forEach((unlisten) => unlisten());
  }

  async startDownload(): Promise<void> {
    this.update({ state: "checking", errors: [] });
    try {
      await invoke("start_download");
    } catch (e) {
      this.update({ state: "error", errors: [errorText(e)] });
    }
  }

  async applyUpdate(): Promise<void> {
    this.update({ state: "applying", errors: [] });
    try {
      await invoke("apply_update");
    } catch (e) {
      const text = errorText(e);
      this.update({ state: text.includes("still running") ? "pending_update" : "error", errors: [text] });
    }
  }

  // Not used by the page: the settings dialog invokes repair_client directly.
  async repairClient(): Promise<void> {
    this.update({ state: "checking", overallProgress: 0, overallReceived: 0, overallTotal: 0, speed: 0, errors: [] });
    try {
      await invoke("repair_client");
    } catch (e) {
      this.update({ state: "error", errors: [errorText(e)] });
    }
  }

  onProgress(p: DownloadProgress): void {
    if (!p || p.total === 0) {
      this.update({ state: "up-to-date", overallProgress: 100 });
      return;
    }
    this.update({
      state: this.snapshot.state === "applying" ? "applying" : "downloading",
      overallProgress: (p.received / p.total) * 100,
      overallReceived: p.received,
      overallTotal: p.total,
      speed: p.speed,
    });
  }

  onComplete(c: DownloadComplete): void {
    const errors = Array.isArray(c?.errors) ? c.errors.map(String) : [];
    if (c?.success) {
      this.update({ state: c.files_downloaded === 0 ? "up-to-date" : "complete", overallProgress: 100, speed: 0, errors });
    } else {
      this.update({ state: "error", speed: 0, errors });
    }
  }

  onStaged(): void {
    this.update({ state: "pending_update", overallProgress: 100, speed: 0, errors: [] });
  }
}
