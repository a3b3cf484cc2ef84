import { check, relaunch, type Update } from "../shell-api";
import { errorText } from "./errorText";
import { Observable } from "./observable";

export type LauncherUpdatePhase = "checking" | "idle" | "available" | "downloading" | "ready" | "error";

export interface LauncherUpdateSnapshot {
  state: LauncherUpdatePhase;
  version: string;
  progress: number;
  error: string;
}

export const CHECK_TIMEOUT_MS = 10_000;

// The update object of the last successful check, held for the page's life until downloaded.
let HELD_UPDATE: Update | null = null;

// The launcher's own update: one check at start, then download, install and restart on request.
export class LauncherUpdateState extends Observable<LauncherUpdateSnapshot> {
  private disposed = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor() {
    super({ state: "checking", version: "", progress: 0, error: "" });
  }

  // Starts the check and its 10 s timer. A result after the timer still applies.
  start(): void {
    this.timer = setTimeout(() => {
      if (!this.disposed && this.snapshot.state === "checking") this.update({ state: "idle" });
    }, CHECK_TIMEOUT_MS);
    check().then(
      (update) => {
        if (this.disposed) return;
        if (update) {
          HELD_UPDATE = update;
          this.update({ state: "available", version: update.version, progress: 0, error: "" });
        } else {
          this.update({ state: "idle" });
        }
      },
      (e) => {
        if (this.disposed) return;
        console.error("Update check failed:", e);
        this.update({ state: "idle" });
      },
    );
  }

  // The page went away: results and the timer are ignored from now on.
  dispose(): void {
    this.disposed = true;
    clearTimeout(this.timer);
  }

  downloadUpdate = async (): Promise<void> => {
    const update = HELD_UPDATE;
    if (!update) return;
    this.update({ state: "downloading", progress: 0 });
    let received = 0;
    let total = 0;
    try {
      await update.downloadAndInstall((e) => {
        if (this.disposed) return;
        switch (e.event) {
          case "Started":
            total = e.data?.contentLength ?? 0;
            break;
          case "Progress":
            received += e.data.chunkLength;
            if (total > 0) this.update({ progress: Math.round((received / total) * 100) });
            break;
          case "Finished":
            this.update({ state: "ready", progress: 100 });
            break;
        }
      });
    } catch (e) {
      if (!this.disposed) this.update({ state: "error", error: errorText(e) });
    }
  };

  installUpdate = (): void => {
    relaunch().catch(() => {});
  };
}

// For tests: forget the held update between cases.
export function resetHeldUpdate(): void {
  HELD_UPDATE = null;
}
