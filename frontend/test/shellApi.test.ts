import { Channel, invoke, listen, load } from "../src/shell-api";
import { flush, installShell } from "./fakeShell";

describe("shell-api", () => {
  it("without the shell every call is a rejection, not a throw", async () => {
    await expect(invoke("get_config", { key: "X" })).rejects.toThrow("desktop shell not available");
    await expect(listen("download-progress", () => {})).rejects.toThrow("desktop shell not available");
  });

  it("listen registers a callback and unlisten removes it once", async () => {
    const shell = installShell();
    const seen: unknown[] = [];
    const unlisten = await listen<{ n: number }>("download-progress", (e) => seen.push(e.payload));
    const [call] = shell.callsOf("plugin:event|listen");
    expect(call.args).toEqual({ event: "download-progress", target: { kind: "Any" }, handler: expect.any(Number) });

    shell.emit("download-progress", { n: 1 });
    unlisten();
    unlisten();
    shell.emit("download-progress", { n: 2 });
    await flush();
    expect(seen).toEqual([{ n: 1 }]);
    expect(shell.callsOf("plugin:event|unlisten").map((c) => c.args)).toEqual([
      { event: "download-progress", eventId: expect.any(Number) },
    ]);
  });

  it("a refused listen drops its callback", async () => {
    const shell = installShell().fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL");
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(shell.transformCallback(() => {})).toBeGreaterThan(0);
  });

  it("a channel travels as its callback id", () => {
    const shell = installShell().on("probe", (a) => a);
    const got: unknown[] = [];
    const channel = new Channel((m) => got.push(m));
    void invoke("probe", { onEvent: channel });
    const sent = shell.callsOf("probe")[0].args.onEvent;
    expect(sent).toBe(`__CHANNEL__:${channel.id}`);
    shell.send(sent, { event: "Finished" });
    expect(got).toEqual([{ event: "Finished" }]);
  });

  it("store get tells an absent key from a stored null or false", async () => {
    const shell = installShell();
    shell.store.set("off", false);
    shell.store.set("nothing", null);
    const store = await load("settings.json", { autoSave: true, defaults: {} });
    await expect(store.get("missing")).resolves.toBeUndefined();
    await expect(store.get("off")).resolves.toBe(false);
    await expect(store.get("nothing")).resolves.toBeNull();
    expect(shell.callsOf("plugin:store|get")[0].args).toEqual({ rid: 1, key: "missing" });
  });
});
