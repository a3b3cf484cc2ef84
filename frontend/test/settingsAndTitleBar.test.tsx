import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppRoot } from "../src/components/AppRoot";
import { SettingsDialog } from "../src/components/SettingsDialog";
import { TitleBar } from "../src/components/TitleBar";
import { flush, installShell } from "./fakeShell";

const toggle = (name: string) => screen.getByRole("switch", { name }) as HTMLInputElement;

describe("SettingsDialog", () => {
  async function open(store: Record<string, unknown> = {}) {
    const shell = installShell();
    for (const [k, v] of Object.entries(store)) shell.store.set(k, v);
    const onClose = vi.fn();
    const view = render(<SettingsDialog open onClose={onClose} />);
    await act(flush);
    return { shell, onClose, view };
  }

  it.each<[string, Record<string, unknown>, boolean, boolean]>([
    ["a first run", {}, false, true],
    ["stored values", { autoPlay: true, closeOnLaunch: false }, true, false],
  ])("%s: switches show what the store holds", async (_, store, autoPlay, closeOnLaunch) => {
    const { shell } = await open(store);
    expect(toggle("Auto-play").checked).toBe(autoPlay);
    expect(toggle("Close on launch").checked).toBe(closeOnLaunch);
    expect(shell.callsOf("plugin:store|load")[0].args).toEqual({
      path: "settings.json",
      options: { autoSave: true, defaults: {} },
    });
  });

  it("a flipped switch is written to the store", async () => {
    const { shell } = await open();
    fireEvent.click(toggle("Close on launch"));
    expect(toggle("Close on launch").checked).toBe(false);
    fireEvent.click(toggle("Auto-play"));
    await act(flush);
    expect(shell.callsOf("plugin:store|set").map((c) => [c.args.key, c.args.value])).toEqual([
      ["closeOnLaunch", false],
      ["autoPlay", true],
    ]);
  });

  it("re-reads the store at every opening", async () => {
    const { shell, view } = await open({ autoPlay: false });
    view.rerender(<SettingsDialog open={false} onClose={() => {}} />);
    shell.store.set("autoPlay", true);
    view.rerender(<SettingsDialog open onClose={() => {}} />);
    await act(flush);
    expect(toggle("Auto-play").checked).toBe(true);
  });

  it("an unreadable store leaves the switches as they are", async () => {
    const shell = installShell().fail("plugin:store|load", "Invalid store path: settings.json");
    render(<SettingsDialog open onClose={() => {}} />);
    await act(flush);
    expect(toggle("Auto-play").checked).toBe(false);
    expect(toggle("Close on launch").checked).toBe(true);
    expect(shell.callsOf("plugin:store|get")).toHaveLength(0);
  });

  it("Repair closes first, then invokes repair_client; a failure only reaches the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { shell, onClose } = await open();
    shell.on("repair_client", () => {
      expect(onClose).toHaveBeenCalledTimes(1);
      throw "Cannot repair while the game is running";
    });
    fireEvent.click(screen.getByRole("button", { name: "Repair" }));
    await act(flush);
    expect(shell.callsOf("repair_client").map((c) => c.args)).toEqual([{}]);
    expect(error).toHaveBeenCalledWith("Repair failed:", "Cannot repair while the game is running");
  });
});

describe("TitleBar", () => {
  it.each([0, 1, 2])("mouse button %s on the empty bar starts a drag", async (button) => {
    const shell = installShell().on("plugin:window|start_dragging", () => null);
    render(<TitleBar onSettingsClick={() => {}} />);
    const bar = screen.getByTestId("title-bar");
    fireEvent.mouseDown(bar, { button });
    expect(getComputedStyle(bar).cursor).toBe("grabbing");
    await act(flush);
    expect(getComputedStyle(bar).cursor).toBe("default");
    expect(shell.callsOf("plugin:window|start_dragging").map((c) => c.args)).toEqual([{ label: "main" }]);
  });

  it("the menu of a right press is held back on the empty bar only", () => {
    installShell().on("plugin:window|start_dragging", () => null);
    render(<TitleBar onSettingsClick={() => {}} />);
    expect(fireEvent.contextMenu(screen.getByTestId("title-bar"))).toBe(false);
    const gear = screen.getByRole("button", { name: "Settings" });
    expect(fireEvent.contextMenu(gear.querySelector("svg")!)).toBe(true);
  });

  it("a press on a button or its icon never drags; the buttons keep their clicks", async () => {
    const shell = installShell().on("plugin:window|close", () => null);
    const onSettingsClick = vi.fn();
    render(<TitleBar onSettingsClick={onSettingsClick} />);
    const gear = screen.getByRole("button", { name: "Settings" });
    fireEvent.mouseDown(gear.querySelector("svg")!);
    fireEvent.mouseDown(screen.getByRole("button", { name: "Close" }));
    fireEvent.click(gear);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await act(flush);
    expect(onSettingsClick).toHaveBeenCalledTimes(1);
    expect(shell.names()).toEqual(["plugin:window|close"]);
  });
});

describe("AppRoot", () => {
  it("starts the update check, links and news, then the play panel; the gear opens settings", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response("[]")));
    vi.spyOn(console, "error").mockImplementation(() => {});
    const shell = installShell()
      .on("get_config", () => "")
      .on("start_download", () => null);
    render(<AppRoot />);
    await act(flush);
    const names = shell.names();
    const first = (name: string) => names.indexOf(name);
    expect(names[0]).toBe("plugin:updater|check");
    expect(first("get_config")).toBe(1);
    expect(first("get_config")).toBeLessThan(first("plugin:event|listen"));
    expect(first("plugin:event|listen")).toBeLessThan(first("start_download"));
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await act(flush);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close settings" }));
    await act(flush);
    vi.unstubAllGlobals();
  });
});
