import type { ShellInternals } from "../src/shell-api";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

// A stand-in for the shell's `window.__SHELL__`: arguments cross a JSON round trip as on the
// real wire, commands answer from handlers (unknown ones fail as the shell does), events are
// delivered to listeners registered through "plugin:event|listen", and a settings store
// lives in memory.
export class FakeShell implements ShellInternals {
  calls: Call[] = [];
  store = new Map<string, unknown>();
  private handlers = new Map<string, Handler>();
  private callbacks = new Map<number, (message: unknown) => void>();
  private listeners: { event: string; eventId: number; handler: number }[] = [];
  private nextId = 1;

  constructor() {
    this.on("plugin:event|listen", (a) => {
      const eventId = this.nextId++;
      this.listeners.push({ event: String(a.event), eventId, handler: Number(a.handler) });
      return eventId;
    });
    this.on("plugin:event|unlisten", (a) => {
      this.listeners = this.listeners.filter((l) => !(l.event === a.event && l.eventId === a.eventId));
      return null;
    });
    this.on("plugin:store|load", () => 1);
    this.on("plugin:store|get", (a) => {
      const key = String(a.key);
      return this.store.has(key) ? [this.store.get(key), true] : [null, false];
    });
    this.on("plugin:store|set", (a) => {
      this.store.set(String(a.key), a.value);
      return null;
    });
  }

  // Answers `name` with the handler's value; a handler that throws rejects with what it threw.
  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  // Answers `name` with a rejection carrying `error` (the shell's JSON string).
  fail(name: string, error: unknown): this {
    return this.on(name, () => {
      throw error;
    });
  }

  invoke = (name: string, args?: unknown): Promise<unknown> => {
    const wire = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    this.calls.push({ name, args: wire });
    const handler = this.handlers.get(name);
    if (!handler) return Promise.reject(`Command ${name} not found`);
    try {
      return Promise.resolve(handler(wire));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  transformCallback = (fn: (message: unknown) => void): number => {
    const id = this.nextId++;
    this.callbacks.set(id, fn);
    return id;
  };

  unregisterCallback = (id: number): void => {
    this.callbacks.delete(id);
  };

  // Delivers an event as the shell does: {event, id, payload} to each listener's callback.
  emit(event: string, payload: unknown): void {
    for (const l of this.listeners.filter((x) => x.event === event)) {
      this.callbacks.get(l.handler)?.({ event, id: l.eventId, payload });
    }
  }

  // Sends a message to a channel passed in arguments as "__CHANNEL__:<id>".
  send(channel: unknown, message: unknown): void {
    const id = Number(String(channel).replace("__CHANNEL__:", ""));
    this.callbacks.get(id)?.(message);
  }

  listening(event?: string): string[] {
    return this.listeners.filter((l) => event === undefined || l.event === event).map((l) => l.event);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  callsOf(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }
}

export function installShell(): FakeShell {
  const shell = new FakeShell();
  window.__SHELL__ = shell;
  return shell;
}

// A promise with its resolve and reject exposed, for answers the test gives later.
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets pending promise callbacks run.
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
