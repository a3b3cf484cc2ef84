import { useSyncExternalStore } from "react";

// A model whose snapshot is replaced (never mutated) on every change, so React can follow it
// with useSyncExternalStore.
export class Observable<S> {
  private listeners = new Set<() => void>();
  protected snapshot: S;

  constructor(initial: S) {
    this.snapshot = initial;
  }

  get current(): S {
    return this.snapshot;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  protected update(patch: Partial<S>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}

export function useModel<S>(model: Observable<S>): S {
  return useSyncExternalStore(model.subscribe, () => model.current);
}
