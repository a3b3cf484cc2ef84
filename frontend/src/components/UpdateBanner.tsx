import { useEffect, useState } from "react";
import { Box, Button, LinearProgress, Typography } from "@mui/material";
import { useModel } from "../state/observable";
import { LauncherUpdateState } from "../state/launcherUpdateState";
import { alpha, palette } from "../theme";

// The strip above the title bar, shown while a launcher update is offered, downloading,
// ready or failed.
export function UpdateBanner() {
  const [updates] = useState(() => new LauncherUpdateState());
  const s = useModel(updates);

  useEffect(() => {
    updates.start();
    return () => updates.dispose();
  }, [updates]);

  if (s.state === "checking" || s.state === "idle") return null;

  return (
    <Box
      data-testid="update-banner"
      sx={{
        display: "flex",
        alignItems: "center",
        gap: "12px",
        px: "32px",
        py: "8px",
        background: alpha(palette.gold.main, 0.1),
        borderBottom: `1px solid ${alpha(palette.gold.main, 0.25)}`,
        position: "relative",
        zIndex: 10,
        width: "100%",
      }}
    >
      {s.state === "available" && (
        <>
          <Typography variant="body2" sx={{ flex: 1 }}>
            Launcher update{" "}
            <Box component="span" sx={{ fontWeight: 700, color: palette.gold.main }}>
              v{s.version}
            </Box>{" "}
            available
          </Typography>
          <Button variant="contained" color="primary" size="small" onClick={() => void updates.downloadUpdate()}>
            Download
          </Button>
        </>
      )}
      {s.state === "downloading" && (
        <>
          <Typography variant="body2" sx={{ flex: 1 }}>
            Downloading update... {s.progress}%
          </Typography>
          <LinearProgress variant="determinate" value={Math.min(100, s.progress)} sx={{ width: 120, flexShrink: 0 }} />
        </>
      )}
      {s.state === "ready" && (
        <>
          <Typography variant="body2" sx={{ flex: 1 }}>
            Update ready!
          </Typography>
          <Button variant="contained" color="primary" size="small" onClick={updates.installUpdate}>
            Restart now
          </Button>
        </>
      )}
      {s.state === "error" && (
        <Typography variant="body2" sx={{ color: "error.main" }}>
          Update check failed
        </Typography>
      )}
    </Box>
  );
}
