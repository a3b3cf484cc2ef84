import { createTheme } from "@mui/material/styles";

// The launcher's dark theme: every colour, font and text style of the page comes from here.
export const theme = createTheme({
  palette: {
    mode: "dark",
    primary: { main: "#f2af4e", light: "#f5c47a", dark: "#c98a2e" },
    secondary: { main: "#006eff", light: "#00aeff" },
    background: { default: "#0a0a0c", paper: "rgba(255, 255, 255, 0.05)" },
    text: { primary: "#ffffff", secondary: "#a0a0a0" },
    error: { main: "#f44336" },
  },
  shape: { borderRadius: 12 },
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
          backgroundColor: "#0a0a0c",
          color: "#ffffff",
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
        root: { textTransform: "none", fontWeight: 600, borderRadius: 12 },
      },
      variants: [
        {
          props: { variant: "contained", color: "primary" },
          style: {
            background: "linear-gradient(135deg, #f2af4e 0%, #c98a2e 100%)",
            color: "#000",
            "&:hover": { background: "linear-gradient(135deg, #f5c47a 0%, #f2af4e 100%)" },
            // The gradient would hide the standard disabled look.
            "&.Mui-disabled": { background: "rgba(255, 255, 255, 0.12)", color: "rgba(255, 255, 255, 0.3)" },
          },
        },
      ],
    },
    MuiLinearProgress: {
      styleOverrides: {
        root: { height: 6, borderRadius: 10, backgroundColor: "rgba(255, 255, 255, 0.05)" },
      },
    },
    MuiPaper: {
      styleOverrides: {
        root: {
          backgroundImage: "none",
          backgroundColor: "rgba(255, 255, 255, 0.05)",
          backdropFilter: "blur(20px)",
          border: "1px solid rgba(255, 255, 255, 0.1)",
        },
      },
    },
    MuiDialog: {
      styleOverrides: {
        paper: {
          backgroundColor: "rgba(20, 20, 24, 0.95)",
          backdropFilter: "blur(20px)",
          border: "1px solid rgba(255, 255, 255, 0.1)",
        },
      },
    },
  },
});
