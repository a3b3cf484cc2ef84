import { chooseClient } from "../src/lib/chooseClient";
import { installShell } from "./fakeShell";

const BOTH = { "Client OpenGL": "client_gl", "Client DirectX": "client_dx" };

describe("chooseClient", () => {
  it.each<[string, unknown, number | "fails", string]>([
    ["engine 1 picks the DirectX label", BOTH, 1, "Client DirectX"],
    ["engine 2 picks the OpenGL label", BOTH, 2, "Client OpenGL"],
    ["another engine falls back to DirectX", BOTH, 0, "Client DirectX"],
    ["a failed engine query falls back to DirectX", BOTH, "fails", "Client DirectX"],
    ["engine 2 without an OpenGL label takes the DirectX one", { "Game DIRECTX": "a", Other: "b" }, 2, "Game DIRECTX"],
    ["no DirectX label: the first in received order", { Zeta: "z", Alpha: "a" }, 1, "Zeta"],
    ["no labels: nothing to start", {}, 1, ""],
    ["CLIENTS not an object: nothing to start", null, 1, ""],
  ])("%s", async (_, clients, engine, expected) => {
    const shell = installShell().on("get_config", () => clients);
    if (engine === "fails") shell.fail("get_graphics_engine", "Failed to read config.otml");
    else shell.on("get_graphics_engine", () => engine);
    await expect(chooseClient()).resolves.toBe(expected);
    expect(shell.callsOf("get_config")[0].args).toEqual({ key: "CLIENTS" });
  });

  it("fails when CLIENTS cannot be read", async () => {
    installShell().fail("get_config", "Key not found: CLIENTS");
    await expect(chooseClient()).rejects.toBe("Key not found: CLIENTS");
  });
});
