// The page side of our desktop shell. The shell installs `window.__SHELL__` at document start;
// every module here goes through it. Commands answer with a Promise that resolves with the
// result or rejects with the error value (a JSON string for every failure the shell sends).

import type { CommandArgs, CommandName, CommandResult, NoArgs } from "./commands";

export interface ShellInternals {
  invoke(name: string, args?: unknown): Promise<unknown>;
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __SHELL__?: ShellInternals;
  }
}

function internals(): ShellInternals {
  const shell = window.__SHELL__;
  if (!shell) throw new Error("desktop shell not available");
  return shell;
}

// Invokes a command of the core ("get_config") or of a shell group or plugin
// ("plugin:<group>|<command>"). A missing shell is a rejection, never a throw.
// A command of the map is checked both ways, and may omit arguments when it takes none.
export function invoke<K extends CommandName>(
  name: K,
  ...args: NoArgs extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
): Promise<CommandResult<K>>;
// Any other name goes to the shell unchecked (which answers "Command {} not found" for a name
// it does not know); the conditional keeps a mistyped command of the map from landing here.
export function invoke<N extends string>(
  name: N extends CommandName ? never : N,
  args?: Record<string, unknown>,
): Promise<unknown>;
export function invoke(name: string, args: object = {}): Promise<unknown> {
  try {
    return internals().invoke(name, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function transformCallback(fn: (message: unknown) => void, once = false): number {
  return internals().transformCallback(fn, once);
}

export function unregisterCallback(id: number): void {
  window.__SHELL__?.unregisterCallback(id);
}

// A callback the shell streams messages to (for instance the updater's download progress).
// It travels in command arguments as "__CHANNEL__:<id>".
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
    this.id = transformCallback((message) => this.onmessage(message as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
