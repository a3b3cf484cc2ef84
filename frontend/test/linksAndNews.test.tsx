import { act, fireEvent, render, screen } from "@testing-library/react";
import { NewsFeed } from "../src/components/NewsFeed";
import { chipColour } from "../src/components/NewsItem";
import { QuickLinks } from "../src/components/QuickLinks";
import { deferred, flush, installShell } from "./fakeShell";

const CONFIG: Record<string, string> = {
  WEBSITE_URL: "https://quillan.example",
  WIKI_URL: "https://wiki.quillan.example",
  REGISTER_URL: "https://quillan.example/register",
  DISCORD_INVITE: "https://chat.example/invite/q",
  API_URL: "https://api.quillan.example",
};

function configShell(config: Record<string, unknown> = CONFIG) {
  return installShell()
    .on("get_config", (a) => {
      const key = String(a.key);
      if (!(key in config)) throw `Key not found: ${key}`;
      return config[key];
    })
    .on("plugin:opener|open_url", () => null);
}

const opened = (shell: ReturnType<typeof configShell>) => shell.callsOf("plugin:opener|open_url").map((c) => c.args.url);

describe("QuickLinks", () => {
  it("each button opens its configured address", async () => {
    const shell = configShell();
    render(<QuickLinks />);
    await act(flush);
    for (const name of ["Website", "Wiki", "Register", "Discord"]) fireEvent.click(screen.getByRole("button", { name }));
    expect(opened(shell)).toEqual([CONFIG.WEBSITE_URL, CONFIG.WIKI_URL, CONFIG.REGISTER_URL, CONFIG.DISCORD_INVITE]);
    expect(shell.callsOf("get_config").map((c) => c.args)).toEqual([
      { key: "WEBSITE_URL" },
      { key: "WIKI_URL" },
      { key: "REGISTER_URL" },
      { key: "DISCORD_INVITE" },
    ]);
  });

  it("one failed key leaves every button without an address", async () => {
    const { DISCORD_INVITE: _, ...rest } = CONFIG;
    const shell = configShell(rest);
    render(<QuickLinks />);
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Website" }));
    fireEvent.click(screen.getByRole("button", { name: "Wiki" }));
    expect(opened(shell)).toEqual([]);
  });

  it("a refused opening is not reported", async () => {
    const shell = configShell({ ...CONFIG, WIKI_URL: "file:///etc/passwd" });
    shell.fail("plugin:opener|open_url", "Not allowed to open url file:///etc/passwd");
    const error = vi.spyOn(console, "error");
    render(<QuickLinks />);
    await act(flush);
    fireEvent.click(screen.getByRole("button", { name: "Wiki" }));
    await act(flush);
    expect(error).not.toHaveBeenCalled();
  });
});

describe("NewsFeed", () => {
  const answer = (status: number, body: string) => vi.fn(async () => new Response(body, { status }));

  it("shows the items in order, with chip colours, and opens links", async () => {
    const items = [
      { type: "update", title: "Patch 3", date: "2026-12-01T10:00:00+00:00", link: "https://quillan.example/p3", extra: 1 },
      { type: "Hotfix", title: "Small fix", date: "Dec 2" },
      "not an object",
      { title: "Untyped" },
    ];
    const fetch = answer(200, JSON.stringify(items));
    vi.stubGlobal("fetch", fetch);
    const shell = configShell();
    render(<NewsFeed />);
    await act(flush);

    expect(fetch).toHaveBeenCalledWith("https://api.quillan.example/launcher/news.php");
    const rows = screen.getAllByTestId("news-item");
    expect(rows.map((r) => r.textContent)).toEqual([
      "UPDATE2026-12-01T10:00:00+00:00Patch 3",
      "HOTFIXDec 2Small fix",
      "",
      "Untyped",
    ]);
    fireEvent.click(rows[1]);
    fireEvent.click(rows[0]);
    expect(opened(shell)).toEqual(["https://quillan.example/p3"]);
    expect(getComputedStyle(rows[0]).cursor).toBe("pointer");
    expect(getComputedStyle(rows[1]).cursor).toBe("default");
    vi.unstubAllGlobals();
  });

  it.each([
    ["an empty array", answer(200, "[]"), false],
    ["a 404", answer(404, "[]"), true],
    ["a body that is not JSON", answer(200, "<html>"), true],
    ["JSON that is not an array", answer(200, '{"items": []}'), true],
    ["a network failure", vi.fn(async () => Promise.reject(new TypeError("Load failed"))), true],
  ])("%s ends in 'No news available.'", async (_, fetch, logged) => {
    vi.stubGlobal("fetch", fetch);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    configShell();
    render(<NewsFeed />);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    await act(flush);
    expect(screen.getByText("No news available.")).toBeTruthy();
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(error.mock.calls.some((c) => c[0] === "Error fetching news:")).toBe(logged);
    vi.unstubAllGlobals();
  });

  it("keeps the spinner while the feed has not answered", async () => {
    const pending = deferred<Response>();
    vi.stubGlobal("fetch", vi.fn(() => pending.promise));
    configShell();
    render(<NewsFeed />);
    await act(flush);
    expect(screen.getByRole("progressbar")).toBeTruthy();
    vi.unstubAllGlobals();
  });

  it.each([
    ["update", "#00aeff"],
    ["event", "#f2af4e"],
    ["hotfix", "#ff4444"],
    ["news", "#4caf50"],
    ["HOTFIX", "#a0a0a0"],
    ["toString", "#a0a0a0"],
    [undefined, "#a0a0a0"],
  ])("chip colour of %s is %s", (type, colour) => {
    expect(chipColour(type)).toBe(colour);
  });
});
