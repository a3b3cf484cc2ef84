import { invoke } from "./core";

export interface StoreOptions {
  // true: the shell saves shortly after each change (and on exit); a number: that delay in ms.
  autoSave?: boolean | number;
  defaults?: Record<string, unknown>;
}

// A key-value store kept by the shell in a JSON file of the application data directory.
export class Store {
  constructor(readonly rid: number) {}

  // The value, or undefined when the key is absent.
  async get<T>(key: string): Promise<T | undefined> {
    const [value, present] = await invoke("plugin:store|get", { rid: this.rid, key });
    return present ? (value as T) : undefined;
  }

  set(key: string, value: unknown): Promise<void> {
    return invoke("plugin:store|set", { rid: this.rid, key, value });
  }
}

// Opens the store of that file name; opening the same name again gives the same store.
export async function load(path: string, options: StoreOptions = {}): Promise<Store> {
  const rid = await invoke("plugin:store|load", { path, options });
  return new Store(rid);
}
