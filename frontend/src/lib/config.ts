import { invoke } from "../shell-api";

// One value of the launcher configuration, already resolved for this platform.
export function getConfig<T = unknown>(key: string): Promise<T> {
  return invoke("get_config", { key }) as Promise<T>;
}
