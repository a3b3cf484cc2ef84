import { useState, type MouseEvent } from "react";
import { Box, IconButton } from "@mui/material";
import CloseIcon from "@mui/icons-material/Close";
import SettingsIcon from "@mui/icons-material/Settings";
import { getCurrentWindow } from "../shell-api";
import { palette } from "../theme";

const iconButton = (hover: string) => ({ p: "5px", color: "text.secondary", "&:hover": { color: hover } });

const onButton = (e: MouseEvent<HTMLDivElement>) =>
  e.target instanceof Element && e.target.closest("button") !== null;

// Replaces the window frame: a press anywhere but on a button drags the window.
export function TitleBar({ onSettingsClick }: { onSettingsClick: () => void }) {
  const [dragging, setDragging] = useState(false);

  const onMouseDown = (e: MouseEvent<HTMLDivElement>) => {
    if (onButton(e)) return;
    setDragging(true);
    getCurrentWindow()
      .startDragging()
      .catch(() => {})
      .finally(() => setDragging(false));
  };

  // A right press that drags the window opens no menu: the web view's menu would take the
  // pointer from the move and swallow the next press.
  const onContextMenu = (e: MouseEvent<HTMLDivElement>) => {
    if (!onButton(e)) e.preventDefault();
  };

  return (
    <Box
      data-testid="title-bar"
      onMouseDown={onMouseDown}
      onContextMenu={onContextMenu}
      sx={{
        height: 40,
        minHeight: 40,
        display: "flex",
        alignItems: "center",
        justifyContent: "flex-end",
        px: "8px",
        gap: "4px",
        position: "relative",
        zIndex: 10,
        userSelect: "none",
        WebkitUserSelect: "none",
        cursor: dragging ? "grabbing" : "default",
      }}
    >
      <IconButton aria-label="Settings" size="small" onClick={onSettingsClick} sx={iconButton(palette.gold.main)}>
        <SettingsIcon sx={{ fontSize: 20 }} />
      </IconButton>
      <IconButton
        aria-label="Close"
        size="small"
        onClick={() => void getCurrentWindow().close().catch(() => {})}
        sx={iconButton(palette.red.bright)}
      >
        <CloseIcon sx={{ fontSize: 20 }} />
      </IconButton>
    </Box>
  );
}
