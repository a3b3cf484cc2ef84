import { DownloadState, INITIAL_DOWNLOAD, type DownloadSnapshot } from "../src/state/downloadState";
import { deferred, flush, installShell } from "./fakeShell";

type Event = [name: string, payload: unknown];
const progress = (received: number, total: number, speed = 0): Event => [
  "download-progress",
  { received, total, speed },
];
const complete = (success: boolean, files: number, errors: string[] = []): Event => [
  "download-complete",
  { success, errors, files_downloaded: files },
];
const staged: Event = ["update-staged", null];

async function modelWithEvents() {
  const shell = installShell().on("start_download", () => null);
  const model = new DownloadState();
  const unlisten = await model.listenToCore();
  return { shell, model, unlisten };
}

describe("DownloadState events", () => {
  const cases: [string, Partial<DownloadSnapshot>, Event[], Partial<DownloadSnapshot>][] = [
    [
      "already up to date: all-zero progress then success with no files",
      { state: "checking" },
      [progress(0, 0), complete(true, 0)],
      { state: "up-to-date", overallProgress: 100, speed: 0, errors: [] },
    ],
    [
      "fresh install: progress figures, then complete",
      { state: "checking" },
      [progress(512, 2048, 1536.5)],
      { state: "downloading", overallProgress: 25, overallReceived: 512, overallTotal: 2048, speed: 1536.5 },
    ],
    [
      "a finished install with files",
      { state: "downloading" },
      [progress(2048, 2048, 900), complete(true, 1250)],
      { state: "complete", overallProgress: 100, speed: 0, overallReceived: 2048 },
    ],
    [
      "a failed run keeps the progress and stores the texts",
      { state: "downloading" },
      [progress(300, 1200, 10), complete(false, 0, ['Failed to extract "a\\b"'])],
      { state: "error", overallProgress: 25, speed: 0, errors: ['Failed to extract "a\\b"'] },
    ],
    [
      "a staged update fills the bar and clears errors",
      { state: "downloading", errors: ["old"] },
      [progress(10, 100, 5), staged],
      { state: "pending_update", overallProgress: 100, speed: 0, errors: [] },
    ],
    [
      "progress of an apply run stays applying",
      { state: "applying" },
      [progress(50, 100, 7)],
      { state: "applying", overallProgress: 50, overallReceived: 50, speed: 7 },
    ],
    [
      "a late event overrides an error from the command",
      { state: "error", errors: ["Download failed"] },
      [complete(true, 3)],
      { state: "complete", errors: [] },
    ],
  ];

  it.each(cases)("%s", async (_, start, events, expected) => {
    const { shell, model } = await modelWithEvents();
    Object.assign(model, { snapshot: { ...INITIAL_DOWNLOAD, ...start } });
    for (const [name, payload] of events) shell.emit(name, payload);
    expect(model.current).toMatchObject(expected);
  });

  it("listens to the three events and removes its listeners", async () => {
    const { shell, model, unlisten } = await modelWithEvents();
    expect(shell.listening().sort()).toEqual(["download-complete", "download-progress", "update-staged"]);
    unlisten();
    expect(shell.listening()).toEqual([]);
    shell.emit("update-staged", null);
    expect(model.current.state).toBe("idle");
    expect(shell.callsOf("plugin:event|unlisten")).toHaveLength(3);
  });
});

describe("DownloadState commands", () => {
  it("startDownload checks, keeps progress, and turns a failure into the error state", async () => {
    const shell = installShell();
    const answer = deferred();
    shell.on("start_download", () => answer.promise);
    const model = new DownloadState();
    Object.assign(model, { snapshot: { ...INITIAL_DOWNLOAD, state: "error", overallProgress: 40, errors: ["x"] } });

    const run = model.startDownload();
    expect(model.current).toMatchObject({ state: "checking", overallProgress: 40, errors: [] });
    answer.reject("Failed to fetch manifest: error sending request for url (http://127.0.0.1:1/manifest.json)");
    await run;
    expect(model.current).toMatchObject({
      state: "error",
      errors: ["Failed to fetch manifest: error sending request for url (http://127.0.0.1:1/manifest.json)"],
    });
    expect(shell.callsOf("start_download")[0].args).toEqual({});
  });

  it("a successful start_download result leaves the state to the events", async () => {
    const shell = installShell().on("start_download", () => null);
    const model = new DownloadState();
    await model.startDownload();
    await flush();
    expect(model.current.state).toBe("checking");
    expect(shell.names()).toEqual(["start_download"]);
  });

  it.each([
    ["Cannot apply update: the game client is still running", "pending_update"],
    ["No staged update to apply", "error"],
  ])("applyUpdate refused with %j goes to %s", async (text, state) => {
    installShell().fail("apply_update", text);
    const model = new DownloadState();
    const run = model.applyUpdate();
    expect(model.current.state).toBe("applying");
    await run;
    expect(model.current).toMatchObject({ state, errors: [text] });
  });

  it("repairClient resets the figures and reports a failure", async () => {
    installShell().fail("repair_client", "Cannot repair while the game is running");
    const model = new DownloadState();
    Object.assign(model, { snapshot: { ...INITIAL_DOWNLOAD, state: "complete", overallProgress: 100, speed: 3 } });
    await model.repairClient();
    expect(model.current).toEqual({
      ...INITIAL_DOWNLOAD,
      state: "error",
      errors: ["Cannot repair while the game is running"],
    });
  });
});
