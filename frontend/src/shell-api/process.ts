import { invoke } from "./core";

// Restarts the launcher (after a self-update has been installed).
export function relaunch(): Promise<void> {
  return invoke("plugin:process|restart");
}
