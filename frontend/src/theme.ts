import { alpha, createTheme } from "@mui/material/styles";

// Tints, shades and glows are palette colours through alpha(), so each colour is written once.
export { alpha };

// Every colour the page paints with.
export const palette = {
  gold: { main: "#f2af4e", light: "#f5c47a", dark: "#c98a2e", deep: "#a06820" },
  blue: { main: "#006eff", light: "#00aeff" },
  red: { main: "#f44336", dark: "#d32f2f", bright: "#ff4444" },
  green: "#4caf50",
  grey: "#a0a0a0",
  white: "#ffffff",
  black: "#000000",
  background: "#0a0a0c",
  dialog: "#141418",
  // The progress bar's metal frame, its rivets and the sunken track, light to dark.
  metal: {
    rivet: "#8a8078",
    edge: "#5a5550",
    light: "#4a4340",
    rivetShade: "#3a3530",
    mid: "#2a2624",
    dark: "#1a1816",
    trackLight: "#1a1614",
    trackMid: "#151210",
    trackDark: "#0a0908",
  },
} as const;

// Corner radii. They are CSS lengths because a bare number in `sx` means a multiple of
// shape.borderRadius.
export const radius = {
  fill: "3px",
  frame: "6px",
  pill: "10px",
  control: "12px",
  notice: "18px",
  panel: "24px",
} as const;

// The frosted surface of panels and dialogs.
export const glass = {
  fill: alpha(palette.white, 0.05),
  border: `1px solid ${alpha(palette.white, 0.1)}`,
  blur: "blur(20px)",
} as const;

// The launcher's dark theme: every colour, font and text style of the page comes from here.
export const theme = createTheme({
  palette: {
    mode: "dark",
    primary: { main: palette.gold.main, light: palette.gold.light, dark: palette.gold.dark },
    secondary: { main: palette.blue.main, light: palette.blue.light },
    background: { default: palette.background, paper: glass.fill },
    text: { primary: palette.white, secondary: palette.grey },
    error: { main: palette.red.main },
  },
  shape: { borderRadius: parseFloat(radius.control) },
  spacing: 8,
  typography: {
    fontFamily: "'Outfit', sans-serif",
    fontWeightLight: 300,
    fontWeightRegular: 400,
    fontWeightMedium: 500,
    fontWeightBold: 700,
    h6: { fontSize: "20px", fontWeight: 500, lineHeight: 1.6 },
    subtitle1: { fontSize: "16px", fontWeight: 400, lineHeight: 1.75 },
    body1: { fontSize: "16px", fontWeight: 400, lineHeight: 1.5 },
    body2: { fontSize: "14px", fontWeight: 400, lineHeight: 1.43 },
    caption: { fontSize: "12px", fontWeight: 400, lineHeight: 1.66 },
    button: { fontSize: "14px", fontWeight: 600, lineHeight: 1.75, textTransform: "none" },
  },
  components: {
    MuiCssBaseline: {
      styleOverrides: {
        body: {
          backgroundColor: palette.background,
          color: palette.white,
          fontSize: "16px",
          fontWeight: 400,
          lineHeight: 1.5,
          WebkitFontSmoothing: "antialiased",
          MozOsxFontSmoothing: "grayscale",
          boxSizing: "border-box",
        },
      },
    },
    MuiButton: {
      styleOverrides: {
        root: { textTransform: "none", fontWeight: 600, borderRadius: radius.control },
      },
      variants: [
        {
          props: { variant: "contained", color: "primary" },
          style: {
            background: `linear-gradient(135deg, ${palette.gold.main} 0%, ${palette.gold.dark} 100%)`,
            color: palette.black,
            "&:hover": { background: `linear-gradient(135deg, ${palette.gold.light} 0%, ${palette.gold.main} 100%)` },
            // The gradient would hide the standard disabled look.
            "&.Mui-disabled": { background: alpha(palette.white, 0.12), color: alpha(palette.white, 0.3) },
          },
        },
      ],
    },
    MuiLinearProgress: {
      styleOverrides: {
        root: { height: 6, borderRadius: radius.pill, backgroundColor: alpha(palette.white, 0.05) },
      },
    },
    MuiPaper: {
      styleOverrides: {
        root: {
          backgroundImage: "none",
          backgroundColor: glass.fill,
          backdropFilter: glass.blur,
          border: glass.border,
        },
      },
    },
    MuiDialog: {
      styleOverrides: {
        paper: {
          backgroundColor: alpha(palette.dialog, 0.95),
          backdropFilter: glass.blur,
          border: glass.border,
        },
      },
    },
  },
});
