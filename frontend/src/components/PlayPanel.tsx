import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Box, Button, Typography } from "@mui/material";
import PlayArrowIcon from "@mui/icons-material/PlayArrow";
import ReplayIcon from "@mui/icons-material/Replay";
import SystemUpdateAltIcon from "@mui/icons-material/SystemUpdateAlt";
import WarningAmberIcon from "@mui/icons-material/WarningAmber";
import { chooseClient } from "../lib/chooseClient";
import { formatBytes } from "../lib/formatBytes";
import { readSetting } from "../lib/settings";
import { getCurrentWindow, invoke } from "../shell-api";
import { DownloadState, hasPendingUpdate, isReady } from "../state/downloadState";
import { useModel } from "../state/observable";
import { alpha, glass, palette, radius } from "../theme";
import { ProgressBar } from "./ProgressBar";

export const CLOSE_DELAY_MS = 2000;

// Starts the chosen client; closes the launcher 2 s later unless closeOnLaunch is false.
export async function playGame(clientName: string): Promise<void> {
  if (!clientName) return;
  try {
    await invoke("start_game", { clientName });
    if (await readSetting("closeOnLaunch")) {
      setTimeout(() => void getCurrentWindow().close().catch(() => {}), CLOSE_DELAY_MS);
    }
  } catch (e) {
    if (String(e).includes("PENDING_UPDATE:")) console.warn("Game launch blocked: pending update");
    else console.error("Failed to start game:", e);
  }
}

function Notice({ icon, tone, children }: { icon: ReactNode; tone: "gold" | "red"; children: ReactNode }) {
  const red = tone === "red";
  return (
    <Box
      role="status"
      sx={{
        display: "flex",
        alignItems: "center",
        gap: "12px",
        background: red ? alpha(palette.red.dark, 0.15) : alpha(palette.gold.main, 0.12),
        border: `1px solid ${red ? alpha(palette.red.dark, 0.5) : alpha(palette.gold.main, 0.3)}`,
        borderRadius: radius.notice,
        py: "12px",
        px: "16px",
        "& svg": { fontSize: 22, color: red ? palette.red.main : "primary.main" },
      }}
    >
      {icon}
      <Typography variant="body2" sx={{ flex: 1, color: red ? palette.red.main : "text.primary", fontWeight: red ? 600 : undefined }}>
        {children}
      </Typography>
    </Box>
  );
}

const glow = `0 0 20px ${alpha(palette.gold.main, 0.3)}`;

const bigButton = {
  flex: 1,
  py: "12px",
  fontSize: "18px",
  fontWeight: 700,
  letterSpacing: "1px",
};

// Follows the client's install or update, applies a held-back update and starts the game.
export function PlayPanel() {
  const [download] = useState(() => new DownloadState());
  const s = useModel(download);
  const ready = isReady(s);
  const pending = hasPendingUpdate(s);
  const [showRunningWarning, setShowRunningWarning] = useState(false);
  const chosenClient = useRef("");
  const autoPlayDone = useRef(false);

  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | undefined;
    (async () => {
      const off = await download.listenToCore();
      if (!live) return off();
      unlisten = off;
      void download.startDownload();
      try {
        const client = await chooseClient();
        if (live) chosenClient.current = client;
      } catch {
        // CLIENTS unreadable: no client is chosen and "Play" does nothing.
      }
    })();
    return () => {
      live = false;
      unlisten?.();
    };
  }, [download]);

  // Auto-play: only for the first ready state of the page.
  useEffect(() => {
    if (!ready || autoPlayDone.current) return;
    autoPlayDone.current = true;
    readSetting("autoPlay").then(
      (on) => {
        if (on) void playGame(chosenClient.current);
      },
      () => {},
    );
  }, [ready]);

  // Before paint, so a refusal never shows the gold notice for a frame.
  useLayoutEffect(() => {
    if (!pending) setShowRunningWarning(false);
    else if (s.errors.length > 0) setShowRunningWarning(true);
  }, [pending, s.errors]);

  return (
    <Box
      data-testid="play-panel"
      sx={{
        display: "flex",
        flexDirection: "column",
        gap: "20px",
        background: glass.fill,
        backdropFilter: glass.blur,
        border: glass.border,
        borderRadius: radius.panel,
        p: "24px",
        mt: "12px",
      }}
    >
      <ProgressBar value={s.overallProgress} speed={s.state === "downloading" ? `${formatBytes(s.speed)}/s` : undefined} />
      {pending && !showRunningWarning && (
        <Notice tone="gold" icon={<SystemUpdateAltIcon />}>
          A new update has been downloaded. Close the game to finish the update.
        </Notice>
      )}
      {pending && showRunningWarning && (
        <Notice tone="red" icon={<WarningAmberIcon />}>
          The game is still running! You must close it before the update can be applied.
        </Notice>
      )}
      {s.state === "applying" && (
        <Notice tone="gold" icon={<SystemUpdateAltIcon />}>
          Applying update...
        </Notice>
      )}
      <Box sx={{ display: "flex", alignItems: "center", gap: "20px" }}>
        {s.state === "error" && (
          <Button
            variant="outlined"
            size="large"
            startIcon={<ReplayIcon />}
            onClick={() => void download.startDownload()}
            sx={{
              py: "12px",
              fontSize: "16px",
              fontWeight: 600,
              letterSpacing: "0.5px",
              borderColor: alpha(palette.white, 0.2),
              color: "text.primary",
              "&:hover": { borderColor: "primary.main", background: alpha(palette.gold.main, 0.08) },
            }}
          >
            Retry
          </Button>
        )}
        {pending ? (
          <Button
            variant="contained"
            color="primary"
            size="large"
            startIcon={<SystemUpdateAltIcon />}
            onClick={() => void download.applyUpdate()}
            sx={{ ...bigButton, boxShadow: glow }}
          >
            Apply Update
          </Button>
        ) : (
          <Button
            variant="contained"
            color="primary"
            size="large"
            startIcon={<PlayArrowIcon />}
            disabled={!ready}
            onClick={() => void playGame(chosenClient.current)}
            sx={{ ...bigButton, boxShadow: ready ? glow : "none" }}
          >
            Play
          </Button>
        )}
      </Box>
    </Box>
  );
}
