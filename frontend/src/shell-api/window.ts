import { invoke } from "./core";

// The launcher has one window, labelled "main".
export class ShellWindow {
  constructor(readonly label: string) {}

  startDragging(): Promise<void> {
    return invoke("plugin:window|start_dragging", { label: this.label });
  }

  close(): Promise<void> {
    return invoke("plugin:window|close", { label: this.label });
  }
}

export function getCurrentWindow(): ShellWindow {
  return new ShellWindow("main");
}
