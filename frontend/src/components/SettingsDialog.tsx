import { useEffect, useState } from "react";
import { Box, Button, Dialog, DialogContent, DialogTitle, Divider, IconButton, Switch, Typography } from "@mui/material";
import BuildIcon from "@mui/icons-material/Build";
import CloseIcon from "@mui/icons-material/Close";
import { openSettings, writeSetting } from "../lib/settings";
import { invoke } from "../shell-api";
import { alpha, palette } from "../theme";

type Key = "autoPlay" | "closeOnLaunch";

function SettingSwitch(props: { label: string; hint: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: "8px" }}>
      <Switch
        color="primary"
        checked={props.checked}
        onChange={(e) => props.onChange(e.target.checked)}
        slotProps={{ input: { "aria-label": props.label } }}
      />
      <Box>
        <Typography variant="body2">{props.label}</Typography>
        <Typography variant="caption" component="p" sx={{ color: "text.secondary" }}>
          {props.hint}
        </Typography>
      </Box>
    </Box>
  );
}

// The two preferences, read from the store at every opening, and the repair action.
export function SettingsDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [autoPlay, setAutoPlay] = useState(false);
  const [closeOnLaunch, setCloseOnLaunch] = useState(true);

  useEffect(() => {
    if (!open) return;
    let live = true;
    (async () => {
      const store = await openSettings();
      const [auto, close] = await Promise.all([store.get<boolean>("autoPlay"), store.get<boolean>("closeOnLaunch")]);
      if (!live) return;
      setAutoPlay(auto === undefined ? false : Boolean(auto));
      setCloseOnLaunch(close === undefined ? true : Boolean(close));
    })().catch(() => {});
    return () => {
      live = false;
    };
  }, [open]);

  const flip = (key: Key, set: (on: boolean) => void) => (on: boolean) => {
    set(on);
    writeSetting(key, on).catch(() => {});
  };

  const repair = () => {
    onClose();
    invoke("repair_client").catch((e) => console.error("Repair failed:", e));
  };

  return (
    <Dialog open={open} onClose={onClose} maxWidth="xs" fullWidth>
      <DialogTitle sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", pb: "8px" }}>
        <Typography variant="h6" component="span" sx={{ fontWeight: 700 }}>
          Settings
        </Typography>
        <IconButton aria-label="Close settings" size="small" onClick={onClose}>
          <CloseIcon sx={{ fontSize: 20 }} />
        </IconButton>
      </DialogTitle>
      <DialogContent sx={{ display: "flex", flexDirection: "column", gap: "8px", pt: "8px !important" }}>
        <SettingSwitch
          label="Auto-play"
          hint="Automatically launch the game when files are up to date"
          checked={autoPlay}
          onChange={flip("autoPlay", setAutoPlay)}
        />
        <SettingSwitch
          label="Close on launch"
          hint="Close the launcher after starting the game"
          checked={closeOnLaunch}
          onChange={flip("closeOnLaunch", setCloseOnLaunch)}
        />
        <Divider sx={{ my: "8px", borderColor: alpha(palette.white, 0.1) }} />
        <Box>
          <Typography variant="body2" sx={{ mb: "4px" }}>
            Repair game files
          </Typography>
          <Typography variant="caption" component="p" sx={{ color: "text.secondary", mb: "12px" }}>
            Delete all game files and re-download from scratch
          </Typography>
          <Button
            variant="outlined"
            size="small"
            startIcon={<BuildIcon />}
            onClick={repair}
            sx={{
              fontSize: "13px",
              fontWeight: 600,
              borderColor: alpha(palette.white, 0.2),
              color: "text.primary",
              "&:hover": { borderColor: palette.red.main, background: alpha(palette.red.main, 0.08) },
            }}
          >
            Repair
          </Button>
        </Box>
      </DialogContent>
    </Dialog>
  );
}
