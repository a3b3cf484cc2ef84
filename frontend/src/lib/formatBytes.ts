const UNITS = ["B", "KB", "MB", "GB", "TB"];

// A byte count as text with at most one decimal: 1536 → "1.5 KB", 0 or missing → "0 B".
export function formatBytes(n?: number | null): string {
  if (!n) return "0 B";
  const index = Math.min(4, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = Math.round((n / Math.pow(1024, index)) * 10) / 10;
  return `${value} ${UNITS[index]}`;
}
