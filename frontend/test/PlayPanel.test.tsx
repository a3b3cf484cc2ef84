import { act, fireEvent, render, screen } from "@testing-library/react";
import { PlayPanel } from "../src/components/PlayPanel";
import { ProgressBar } from "../src/components/ProgressBar";
import { deferred, flush, installShell, type FakeShell } from "./fakeShell";

function panelShell(): FakeShell {
  return installShell()
    .on("start_download", () => null)
    .on("get_config", (a) => (a.key === "CLIENTS" ? { "Client OpenGL": "gl", "Client DirectX": "dx" } : null))
    .on("get_graphics_engine", () => 2)
    .on("start_game", () => null)
    .on("plugin:window|close", () => null);
}

async function mount(shell: FakeShell) {
  render(<PlayPanel />);
  await act(flush);
  return shell;
}

async function emit(shell: FakeShell, name: string, payload: unknown) {
  await act(async () => {
    shell.emit(name, payload);
    await flush();
  });
}

const play = () => screen.getByRole("button", { name: "Play" });
const label = () => screen.getByTestId("progress-label").textContent;

describe("PlayPanel", () => {
  it("listens before start_download, then chooses the client", async () => {
    const shell = await mount(panelShell());
    expect(shell.names()).toEqual([
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "start_download",
      "get_config",
      "get_graphics_engine",
    ]);
    expect(shell.listening().sort()).toEqual(["download-complete", "download-progress", "update-staged"]);
  });

  it("a fresh install: Play waits for completion, speed shows only while downloading", async () => {
    const shell = panelShell();
    shell.store.set("closeOnLaunch", false); // no close timer outliving the test
    await mount(shell);
    expect(play()).toHaveProperty("disabled", true);
    expect(label()).toBe("0.0%");

    await emit(shell, "download-progress", { received: 1536, total: 4096, speed: 1572864.0 });
    expect(play()).toHaveProperty("disabled", true);
    expect(label()).toBe("37.5%");
    expect(screen.getByText("1.5 MB/s")).toBeTruthy();

    await emit(shell, "download-complete", { success: true, errors: [], files_downloaded: 12 });
    expect(play()).toHaveProperty("disabled", false);
    expect(label()).toBe("100.0%");
    expect(screen.queryByText(/\/s$/)).toBeNull();

    fireEvent.click(play());
    await act(flush);
    expect(shell.callsOf("start_game").map((c) => c.args)).toEqual([{ clientName: "Client OpenGL" }]);
  });

  it("a failed start_download offers Retry without showing the text", async () => {
    const shell = panelShell().fail("start_download", "Failed to fetch manifest: HTTP 500");
    await mount(shell);
    expect(play()).toHaveProperty("disabled", true);
    expect(screen.queryByText(/HTTP 500/)).toBeNull();

    shell.on("start_download", () => new Promise(() => {}));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(flush);
    expect(shell.callsOf("start_download")).toHaveLength(2);
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
  });

  it("a failed run reported by the event also leads to Retry", async () => {
    const shell = await mount(panelShell());
    await emit(shell, "download-complete", { success: false, errors: ["Download failed"], files_downloaded: 0 });
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(play()).toHaveProperty("disabled", true);
  });

  it("a staged update: apply refused while the game runs, then applied", async () => {
    const shell = await mount(panelShell());
    await emit(shell, "update-staged", null);
    expect(screen.getByText(/A new update has been downloaded/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Play" })).toBeNull();

    shell.fail("apply_update", "Cannot apply update: the game client is still running");
    fireEvent.click(screen.getByRole("button", { name: "Apply Update" }));
    await act(flush);
    expect(screen.getByText(/The game is still running!/)).toBeTruthy();
    expect(screen.queryByText(/A new update has been downloaded/)).toBeNull();

    const answer = deferred();
    shell.on("apply_update", () => answer.promise);
    fireEvent.click(screen.getByRole("button", { name: "Apply Update" }));
    await act(flush);
    expect(screen.getByText("Applying update...")).toBeTruthy();
    expect(screen.queryByText(/The game is still running!/)).toBeNull();

    await emit(shell, "download-progress", { received: 10, total: 20, speed: 5 });
    expect(screen.getByText("Applying update...")).toBeTruthy();
    await emit(shell, "download-complete", { success: true, errors: [], files_downloaded: 4 });
    await act(async () => answer.resolve(null));
    expect(play()).toHaveProperty("disabled", false);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("an apply failure other than a running game ends in the error state", async () => {
    const shell = await mount(panelShell());
    await emit(shell, "update-staged", null);
    shell.fail("apply_update", "No staged update to apply");
    fireEvent.click(screen.getByRole("button", { name: "Apply Update" }));
    await act(flush);
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
    expect(screen.queryByText(/still running/)).toBeNull();
  });
});

describe("PlayPanel game start", () => {
  afterEach(() => vi.useRealTimers());

  it.each<[string, boolean | undefined, boolean]>([
    ["absent", undefined, true],
    ["true", true, true],
    ["false", false, false],
  ])("closeOnLaunch %s: window closed after 2 s is %s", async (_, setting, closes) => {
    vi.useFakeTimers();
    const shell = panelShell();
    if (setting !== undefined) shell.store.set("closeOnLaunch", setting);
    await mount(shell);
    await emit(shell, "download-complete", { success: true, errors: [], files_downloaded: 0 });
    fireEvent.click(play());
    await act(flush);
    expect(shell.callsOf("start_game")).toHaveLength(1);

    act(() => vi.advanceTimersByTime(1999));
    expect(shell.callsOf("plugin:window|close")).toHaveLength(0);
    act(() => vi.advanceTimersByTime(1));
    expect(shell.callsOf("plugin:window|close").map((c) => c.args)).toEqual(closes ? [{ label: "main" }] : []);
  });

  it("a failed start stays open and is logged by kind", async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const shell = panelShell();
    await mount(shell);
    await emit(shell, "download-complete", { success: true, errors: [], files_downloaded: 0 });

    shell.fail("start_game", "PENDING_UPDATE: An update is waiting to be applied");
    fireEvent.click(play());
    await act(flush);
    expect(warn).toHaveBeenCalledWith("Game launch blocked: pending update");

    shell.fail("start_game", "Client executable not found");
    fireEvent.click(play());
    await act(flush);
    expect(error).toHaveBeenCalledWith("Failed to start game:", "Client executable not found");

    act(() => vi.advanceTimersByTime(5000));
    expect(shell.callsOf("plugin:window|close")).toHaveLength(0);
  });

  it("auto-play starts the game on the first ready state only", async () => {
    const shell = panelShell();
    shell.store.set("autoPlay", true);
    shell.store.set("closeOnLaunch", false);
    await mount(shell);
    await emit(shell, "download-progress", { received: 0, total: 0, speed: 0 });
    expect(shell.callsOf("start_game").map((c) => c.args)).toEqual([{ clientName: "Client OpenGL" }]);

    // A repair run later: checking, then ready again.
    await emit(shell, "download-progress", { received: 5, total: 10, speed: 1 });
    await emit(shell, "download-complete", { success: true, errors: [], files_downloaded: 3 });
    expect(shell.callsOf("start_game")).toHaveLength(1);
  });

  it("auto-play off, or no client chosen yet, starts nothing", async () => {
    const off = panelShell();
    await mount(off);
    await emit(off, "download-complete", { success: true, errors: [], files_downloaded: 0 });
    expect(off.callsOf("start_game")).toHaveLength(0);
  });

  it("no client when CLIENTS cannot be read: Play is enabled but does nothing", async () => {
    const shell = panelShell().fail("get_config", "Key not found: CLIENTS");
    await mount(shell);
    await emit(shell, "download-complete", { success: true, errors: [], files_downloaded: 0 });
    fireEvent.click(play());
    await act(flush);
    expect(shell.callsOf("start_game")).toHaveLength(0);
  });
});

describe("ProgressBar", () => {
  it.each([
    [-5, "0.0%", false],
    [0, "0.0%", false],
    [33.333, "33.3%", true],
    [99.96, "100.0%", true],
    [100, "100.0%", false],
    [250, "100.0%", false],
  ])("value %s reads %s (active: %s)", (value, text, active) => {
    render(<ProgressBar value={value} />);
    expect(screen.getByTestId("progress-label").textContent).toBe(text);
    expect(screen.queryByTestId("progress-shimmer") !== null).toBe(active);
    expect(screen.getByTestId("progress-fill").style.width).toBe(`${Math.min(100, Math.max(0, value))}%`);
  });
});
