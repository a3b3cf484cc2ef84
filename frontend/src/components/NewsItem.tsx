import { Box, Chip, Typography } from "@mui/material";
import { alpha, palette, radius } from "../theme";
import { openIfSet } from "./QuickLinks";

export interface NewsEntry {
  type?: string;
  title?: string;
  date?: string;
  link?: string;
}

const CHIP_COLOURS: Record<string, string> = {
  update: palette.blue.light,
  event: palette.gold.main,
  hotfix: palette.red.bright,
  news: palette.green,
};

// The chip's background: its own colour at an alpha of 0x22 out of 0xff.
const CHIP_TINT = 0x22 / 0xff;

// The chip colour of a news type; the match is exact, so "Hotfix" is grey.
export function chipColour(type: unknown): string {
  return typeof type === "string" && Object.hasOwn(CHIP_COLOURS, type) ? CHIP_COLOURS[type] : palette.grey;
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
        borderBottom: `1px solid ${alpha(palette.white, 0.05)}`,
        borderRadius: radius.control,
        cursor: link ? "pointer" : "default",
        ...(link ? { "&:hover": { background: alpha(palette.white, 0.03) } } : {}),
      }}
    >
      <Box sx={{ display: "flex", alignItems: "center", gap: "8px" }}>
        <Chip
          size="small"
          label={type.toUpperCase()}
          sx={{ height: 20, fontSize: "10px", fontWeight: 600, color: colour, background: alpha(colour, CHIP_TINT) }}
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
