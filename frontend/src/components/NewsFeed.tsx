import { useEffect, useState } from "react";
import { Box, CircularProgress, Typography } from "@mui/material";
import { getConfig } from "../lib/config";
import { alpha, palette, radius } from "../theme";
import { NewsItem, type NewsEntry } from "./NewsItem";

// The news list from "{API_URL}/launcher/news.php"; an array of anything else fails the fetch.
export async function fetchNews(): Promise<unknown[]> {
  const base = await getConfig<unknown>("API_URL");
  const response = await fetch(`${base}/launcher/news.php`);
  if (!response.ok) throw new Error("Failed to fetch news");
  const body: unknown = await response.json();
  if (!Array.isArray(body)) throw new Error("Failed to fetch news");
  return body;
}

// Entries that are not objects are shown as empty items, so they never stop the page.
const asEntry = (v: unknown): NewsEntry => (v && typeof v === "object" && !Array.isArray(v) ? (v as NewsEntry) : {});

export function NewsFeed() {
  const [items, setItems] = useState<unknown[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    fetchNews()
      .then(
        (list) => live && setItems(list),
        (e) => console.error("Error fetching news:", e),
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, []);

  return (
    <Box sx={{ display: "flex", flexDirection: "column", overflow: "hidden", mt: "2px", width: "100%" }}>
      <Box sx={{ display: "flex", alignItems: "center", gap: "12px", mb: "12px" }}>
        <Typography
          variant="subtitle1"
          sx={{ fontWeight: 700, color: "primary.main", textTransform: "uppercase", letterSpacing: "2px" }}
        >
          News
        </Typography>
        <Box sx={{ flex: 1, height: "100%", background: `linear-gradient(90deg, ${alpha(palette.gold.main, 0.6)}, transparent)` }} />
      </Box>
      <Box
        sx={{
          flex: 1,
          overflowY: "auto",
          pr: "8px",
          "&::-webkit-scrollbar": { width: "6px" },
          "&::-webkit-scrollbar-track": { background: "transparent" },
          "&::-webkit-scrollbar-thumb": { background: alpha(palette.white, 0.1), borderRadius: radius.pill },
          "&::-webkit-scrollbar-thumb:hover": { background: alpha(palette.gold.main, 0.6) },
        }}
      >
        {loading ? (
          <Box sx={{ display: "flex", justifyContent: "center", py: "32px" }}>
            <CircularProgress size={24} color="primary" />
          </Box>
        ) : items.length === 0 ? (
          <Typography variant="body2" sx={{ color: "text.secondary", py: "16px" }}>
            No news available.
          </Typography>
        ) : (
          items.map((item, i) => <NewsItem key={i} item={asEntry(item)} />)
        )}
      </Box>
    </Box>
  );
}
