import { load } from "../shell-api";

// The launcher's preferences, in "settings.json" of the application data directory.
export const SETTINGS_FILE = "settings.json";

export function openSettings() {
  return load(SETTINGS_FILE, { autoSave: true, defaults: {} });
}

// An absent autoPlay is false, an absent closeOnLaunch true.
export async function readSetting(key: "autoPlay" | "closeOnLaunch"): Promise<boolean> {
  const value = await (await openSettings()).get<boolean>(key);
  return value === undefined ? key === "closeOnLaunch" : value;
}

export async function writeSetting(key: "autoPlay" | "closeOnLaunch", value: boolean): Promise<void> {
  await (await openSettings()).set(key, value);
}
