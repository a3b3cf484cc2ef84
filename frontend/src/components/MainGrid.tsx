import type { ReactNode } from "react";
import { Box } from "@mui/material";

// Links left and news right in the upper row; the play panel across the lower row.
export function MainGrid({ links, news, panel }: { links: ReactNode; news: ReactNode; panel: ReactNode }) {
  return (
    <Box
      sx={{
        display: "grid",
        gridTemplateColumns: "280px 1fr",
        gridTemplateRows: "1fr auto",
        gap: "24px",
        flex: 1,
        px: "32px",
        pb: "32px",
        pt: 0,
        overflow: "hidden",
        position: "relative",
        zIndex: 1,
        minHeight: 0,
      }}
    >
      <Box sx={{ gridColumn: 1, gridRow: 1, minHeight: 0, display: "flex" }}>{links}</Box>
      <Box sx={{ gridColumn: 2, gridRow: 1, minHeight: 0, display: "flex" }}>{news}</Box>
      <Box sx={{ gridColumn: "1 / 3", gridRow: 2 }}>{panel}</Box>
    </Box>
  );
}
