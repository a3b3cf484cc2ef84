import { act, fireEvent, render, screen } from "@testing-library/react";
import { UpdateBanner } from "../src/components/UpdateBanner";
import { LauncherUpdateState } from "../src/state/launcherUpdateState";
import { deferred, flush, installShell, type FakeShell } from "./fakeShell";

const offer = (version = "1.2.3") => ({
  rid: 7,
  currentVersion: "0.1.45",
  version,
  date: "2026-12-01T00:00:00Z",
  body: "notes",
  rawJson: {},
});

// The updater answering the check with `answer`, and download_and_install with a call the
// test finishes by hand, sending messages to its channel first.
function updaterShell(answer: unknown) {
  const shell = installShell().on("plugin:updater|check", () => answer);
  const install = deferred();
  let channel: unknown;
  shell.on("plugin:updater|download_and_install", (a) => {
    channel = a.onEvent;
    return install.promise;
  });
  const send = (...messages: unknown[]) => messages.forEach((m) => shell.send(channel, m));
  return { shell, install, send };
}

const started = (contentLength?: number) => ({ event: "Started", data: contentLength === undefined ? {} : { contentLength } });
const chunk = (chunkLength: number) => ({ event: "Progress", data: { chunkLength } });
const finished = { event: "Finished" };

describe("LauncherUpdateState", () => {
  afterEach(() => vi.useRealTimers());

  it("no newer version: idle, before and after the 10 s timer", async () => {
    vi.useFakeTimers();
    updaterShell(null);
    const model = new LauncherUpdateState();
    model.start();
    await flush();
    expect(model.current.state).toBe("idle");
    vi.advanceTimersByTime(10_000);
    expect(model.current.state).toBe("idle");
  });

  it("the timer gives up on a slow check, whose later answer still offers the update", async () => {
    vi.useFakeTimers();
    const answer = deferred();
    installShell().on("plugin:updater|check", () => answer.promise);
    const model = new LauncherUpdateState();
    model.start();
    vi.advanceTimersByTime(9_999);
    expect(model.current.state).toBe("checking");
    vi.advanceTimersByTime(1);
    expect(model.current.state).toBe("idle");
    vi.advanceTimersByTime(2_000);
    answer.resolve(offer("2.0.0"));
    await flush();
    expect(model.current).toEqual({ state: "available", version: "2.0.0", progress: 0, error: "" });
  });

  it("a failed check is logged and leaves the strip hidden", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installShell(); // no updater: the shell answers "Command plugin:updater|check not found"
    const model = new LauncherUpdateState();
    model.start();
    await flush();
    expect(model.current.state).toBe("idle");
    expect(error).toHaveBeenCalledWith("Update check failed:", "Command plugin:updater|check not found");
    model.dispose();
  });

  it("results after the page went away are ignored", async () => {
    const answer = deferred();
    installShell().on("plugin:updater|check", () => answer.promise);
    const model = new LauncherUpdateState();
    model.start();
    model.dispose();
    answer.resolve(offer());
    await flush();
    expect(model.current.state).toBe("checking");
  });

  it.each<[string, number | undefined, number[], number[]]>([
    ["percent of the total, rounded half up", 200, [1, 2, 97], [1, 2, 50]],
    ["no length: stays at 0", undefined, [500, 500], [0, 0]],
    ["more than announced: above 100", 100, [80, 70], [80, 150]],
  ])("download progress: %s", async (_, length, chunks, seen) => {
    const { install, send } = updaterShell(offer());
    const model = new LauncherUpdateState();
    model.start();
    await flush();
    const run = model.downloadUpdate();
    expect(model.current).toMatchObject({ state: "downloading", progress: 0 });
    send(started(length));
    const progress = chunks.map((n) => {
      send(chunk(n));
      return model.current.progress;
    });
    expect(progress).toEqual(seen);
    send(finished);
    expect(model.current).toMatchObject({ state: "ready", progress: 100 });
    install.resolve(null);
    await run;
    expect(model.current.state).toBe("ready");
  });

  it.each([
    ["before Finished", [started(10)]],
    ["after Finished (installation)", [started(10), chunk(10), finished]],
  ])("a failure %s is the error state with its text", async (_, messages) => {
    const { install, send } = updaterShell(offer());
    const model = new LauncherUpdateState();
    model.start();
    await flush();
    const run = model.downloadUpdate();
    messages.forEach((m) => send(m));
    install.reject("signature verification failed");
    await run;
    expect(model.current).toMatchObject({ state: "error", error: "signature verification failed" });
  });

  it("downloadUpdate without a held update does nothing", async () => {
    const { shell } = updaterShell(null);
    const model = new LauncherUpdateState();
    model.start();
    await flush();
    await model.downloadUpdate();
    expect(model.current.state).toBe("idle");
    expect(shell.callsOf("plugin:updater|download_and_install")).toHaveLength(0);
  });
});

describe("UpdateBanner", () => {
  async function mount(shell: FakeShell) {
    render(<UpdateBanner />);
    await act(flush);
    return shell;
  }

  it("offers, downloads, and restarts", async () => {
    const { shell, install, send } = updaterShell(offer("1.2.3"));
    shell.on("plugin:process|restart", () => null);
    await mount(shell);
    const banner = screen.getByTestId("update-banner");
    expect(banner.textContent).toBe("Launcher update v1.2.3 availableDownload");
    expect(screen.getByText("v1.2.3").tagName).toBe("SPAN");

    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await act(flush);
    expect(shell.callsOf("plugin:updater|download_and_install")[0].args).toMatchObject({ rid: 7 });
    await act(async () => send(started(400), chunk(100)));
    expect(screen.getByText("Downloading update... 25%")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");

    await act(async () => send(finished));
    await act(async () => install.resolve(null));
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await act(flush);
    expect(screen.getByText("Update ready!")).toBeTruthy();
    expect(shell.callsOf("plugin:process|restart")).toHaveLength(1);
  });

  it("a failed download shows the fixed text, not the error", async () => {
    const { shell, install } = updaterShell(offer());
    await mount(shell);
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await act(async () => install.reject("HTTP 404 Not Found"));
    expect(screen.getByTestId("update-banner").textContent).toBe("Update check failed");
  });

  it("nothing is rendered while checking or when there is no update", async () => {
    const answer = deferred();
    const shell = installShell().on("plugin:updater|check", () => answer.promise);
    await mount(shell);
    expect(screen.queryByTestId("update-banner")).toBeNull();
    await act(async () => answer.resolve(null));
    expect(screen.queryByTestId("update-banner")).toBeNull();
  });
});
