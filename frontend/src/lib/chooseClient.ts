import { invoke } from "../shell-api";
import { getConfig } from "./config";

function firstContaining(labels: string[], part: string): string | undefined {
  return labels.find((label) => label.toLowerCase().includes(part));
}

// The CLIENTS label to start: the one matching the graphics engine of the client's settings
// (1 DirectX, 2 OpenGL), else the first DirectX one, else the first. "" when there is none.
// Fails only when CLIENTS cannot be read.
export async function chooseClient(): Promise<string> {
  const clients = await getConfig<Record<string, unknown> | null>("CLIENTS");
  const labels = clients && typeof clients === "object" && !Array.isArray(clients) ? Object.keys(clients) : [];
  if (labels.length === 0) return "";
  try {
    const engine = await invoke("get_graphics_engine");
    const wanted = engine === 1 ? firstContaining(labels, "directx") : engine === 2 ? firstContaining(labels, "opengl") : undefined;
    if (wanted !== undefined) return wanted;
  } catch {
    // No readable engine setting: the default choice below.
  }
  return firstContaining(labels, "directx") ?? labels[0];
}
