import { invoke } from "./core";

// Opens a web, mail or telephone address in the user's default program; the shell refuses
// any other scheme.
export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}
