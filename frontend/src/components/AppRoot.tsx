import { useState } from "react";
import { Box, CssBaseline, ThemeProvider } from "@mui/material";
import windowBackground from "../assets/window_bg.png";
import { alpha, palette, theme } from "../theme";
import { MainGrid } from "./MainGrid";
import { NewsFeed } from "./NewsFeed";
import { PlayPanel } from "./PlayPanel";
import { QuickLinks } from "./QuickLinks";
import { SettingsDialog } from "./SettingsDialog";
import { TitleBar } from "./TitleBar";
import { UpdateBanner } from "./UpdateBanner";

const OVERLAY =
  `radial-gradient(circle at center, transparent 0%, ${alpha(palette.black, 0.4)} 100%), ` +
  `linear-gradient(180deg, ${alpha(palette.black, 0.2)} 0%, ${alpha(palette.black, 0.6)} 100%)`;

// The whole page. Children mount in order: update check, links and news, then the play panel.
export function AppRoot() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <Box
        data-testid="app-root"
        sx={{
          width: "100%",
          height: "100%",
          display: "flex",
          flexDirection: "column",
          position: "relative",
          overflow: "hidden",
          userSelect: "none",
          backgroundImage: `url(${windowBackground})`,
          backgroundSize: "cover",
          backgroundPosition: "center",
          backgroundRepeat: "no-repeat",
        }}
      >
        <Box sx={{ position: "absolute", inset: 0, pointerEvents: "none", zIndex: 0, background: OVERLAY }} />
        <UpdateBanner />
        <TitleBar onSettingsClick={() => setSettingsOpen(true)} />
        <MainGrid links={<QuickLinks />} news={<NewsFeed />} panel={<PlayPanel />} />
        <SettingsDialog open={settingsOpen} onClose={() => setSettingsOpen(false)} />
      </Box>
    </ThemeProvider>
  );
}
