import { Box, Chip, Typography } from "@mui/material";
import { openIfSet } from "./QuickLinks";

export interface NewsEntry {
  type?: string;
  title?: string;
  date?: string;
  link?: string;
}

const CHIP_COLOURS: Record<string, string> = {
  update: "#00aeff",
  event: "#f2af4e",
  hotfix: "#ff4444",
  news: "#4caf50",
};

// The chip colour of a news type; the match is exact, so "Hotfix" is grey.
export function chipColour(type: unknown): string {
  return typeof type === "string" && Object.hasOwn(CHIP_COLOURS, type) ? CHIP_COLOURS[type] : "#a0a0a0";
}

const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

export function NewsItem({ item }: { item: NewsEntry }) {
  const type = text(item.type);
  const link = text(item.link);
  const colour = chipColour(item.type);
  return (
    <Box
      data-testid="news-item"
      onClick={link ? () => openIfSet(link) : undefined}
      sx={{
        display: "flex",
        flexDirection: "column",
        gap: "4px",
        py: "12px",
        px: "8px",
        borderBottom: "1px solid rgba(255,255,255,0.05)",
        borderRadius: "12px",
        cursor: link ? "pointer" : "default",
        ...(link ? { "&:hover": { background: "rgba(255,255,255,0.03)" } } : {}),
      }}
    >
      <Box sx={{ display: "flex", alignItems: "center", gap: "8px" }}>
        <Chip
          size="small"
          label={type.toUpperCase()}
          sx={{ height: 20, fontSize: "10px", fontWeight: 600, color: colour, background: `${colour}22` }}
        />
        <Typography variant="caption" sx={{ color: "text.secondary" }}>
          {text(item.date)}
        </Typography>
      </Box>
      <Typography variant="body2" sx={{ fontWeight: 500 }}>
        {text(item.title)}
      </Typography>
    </Box>
  );
}
