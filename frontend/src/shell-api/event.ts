import { invoke, transformCallback, unregisterCallback } from "./core";

// What a listener receives: the event's name, the listener's id and the parsed payload.
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

// Listens to an event emitted to every page. Resolves with the function that removes the
// listener; calling it twice removes it once.
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const handlerId = transformCallback((message) => handler(message as ShellEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (e) {
    unregisterCallback(handlerId);
    throw e;
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    unregisterCallback(handlerId);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}
