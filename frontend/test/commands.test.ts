import { invoke } from "../src/shell-api";
import { installShell } from "./fakeShell";

describe("command map", () => {
  it("a command of the map and one outside it both reach the shell with their arguments", async () => {
    const shell = installShell()
      .on("get_graphics_engine", () => 2)
      .on("plugin:window|is_decorated", () => false);
    const engine: number = await invoke("get_graphics_engine");
    expect(engine).toBe(2);
    expect(await invoke("plugin:window|is_decorated", { label: "main" })).toBe(false);
    expect(shell.calls).toEqual([
      { name: "get_graphics_engine", args: {} },
      { name: "plugin:window|is_decorated", args: { label: "main" } },
    ]);
  });
});

// Never called: the build's type check (tsc over test/) fails when one of these compiles.
export function misuses() {
  // @ts-expect-error a required argument is missing
  void invoke("start_game");
  // @ts-expect-error a misnamed argument does not fall through to the unchecked form
  void invoke("start_game", { client: "x" });
  // @ts-expect-error a command without arguments takes none
  void invoke("repair_client", { force: true });
  // @ts-expect-error the engine is a number
  const text: Promise<string> = invoke("get_graphics_engine");
  return text;
}
