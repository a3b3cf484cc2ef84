import { formatBytes } from "../src/lib/formatBytes";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [undefined, "0 B"],
    [0.5, "0.5 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024 KB"],
    [1048576, "1 MB"],
    [1.25 * 1024 * 1024, "1.3 MB"],
    [3 * 1024 ** 3, "3 GB"],
    [5 * 1024 ** 5, "5120 TB"],
  ])("%s bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
