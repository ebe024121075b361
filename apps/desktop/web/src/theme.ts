import { keyframes } from "@emotion/react";
import { alpha, createTheme } from "@mui/material/styles";

// Hairlines in two strengths: between the sections of a screen, and between items in a list
// (the latter is also the divider colour).
declare module "@mui/material/styles" {
  interface Palette {
    lines: { section: string; item: string };
  }
  interface PaletteOptions {
    lines?: { section: string; item: string };
  }
}

const violet = "#7F56D9";

// The timing of the pulses that last as long as a state does (listening, connecting, an answer
// streaming, an active session): a few steps a cycle, not a change every frame. Where WebKit
// paints without compositing, a smooth endless animation draws the page and the window again
// sixty times a second: about a tenth of a core, between the page and the program, for one dot.
export const PULSE_TIMING = "steps(3, jump-none)";

// A dot that pulses from its colour to the same colour at `low` opacity and back. The colour
// changes, not the dot's opacity: an element whose opacity reaches 1 and leaves it again is
// painted by WebKit together with everything below it on the screen, at each step.
export function colourPulse(colour: string, low: number) {
  return keyframes`0%, 100% { background-color: ${colour}; } 50% { background-color: ${alpha(colour, low)}; }`;
}

const paper = "#1a1a1f";

/** The system font stack; on Linux the generic family at its end picks the desktop's face. */
export const FONT_STACK = "-apple-system, BlinkMacSystemFont, Segoe UI, Inter, sans-serif";

// Where the keyboard is: a ring in the primary colour, only when the focus came from the keyboard
// (MUI marks its controls so; other elements use the browser's own :focus-visible), so a click
// looks as it always did.
export const FOCUS_RING = { outline: `2px solid ${violet}`, outlineOffset: 2 } as const;
// Elements that only take the focus to be scrolled, read or announced: the ring inside their
// edge, where the boxes around them cannot clip it.
export const FOCUS_RING_INSIDE = { outline: `2px solid ${violet}`, outlineOffset: -2 } as const;

const white = (opacity: number) => `rgba(255, 255, 255, ${opacity})`;

export const theme = createTheme({
  palette: {
    mode: "dark",
    primary: { main: violet, light: "#9B7DE3", dark: "#6941C6" },
    secondary: { main: "#A78BFA", light: "#C4B5FD", dark: violet },
    error: { main: "#f87171" },
    warning: { main: "#fbbf24" },
    background: { default: "#121216", paper },
    text: { primary: white(0.95), secondary: white(0.6), disabled: white(0.35) },
    divider: white(0.08),
    lines: { section: white(0.12), item: white(0.08) },
  },
  typography: {
    fontFamily: FONT_STACK,
    fontSize: 14,
    body1: { fontSize: 14 },
    body2: { fontSize: 13 },
    caption: { fontSize: 12 },
    button: { textTransform: "none", fontWeight: 500 },
  },
  shape: { borderRadius: 8 },
  components: {
    // The window itself is transparent; the baseline must not paint the page over it.
    MuiCssBaseline: {
      styleOverrides: {
        "html, body": { backgroundColor: "transparent" },
        // Scrolling regions, and the text a screen without controls gives the focus to.
        "[data-focus-target='region']:focus-visible": FOCUS_RING_INSIDE,
        "[data-focus-target='landing']:focus-visible": FOCUS_RING,
      },
    },
    // Every button-like control (buttons, icon buttons, chips, switches, menu items, the rows).
    MuiButtonBase: {
      styleOverrides: {
        root: { "&.Mui-focusVisible": FOCUS_RING },
      },
    },
    MuiSlider: {
      styleOverrides: {
        thumb: { "&.Mui-focusVisible": FOCUS_RING },
      },
    },
    // A bare field (the question field) has no outline of its own to turn violet.
    MuiInputBase: {
      styleOverrides: {
        root: { "&.Mui-focused:not(.MuiOutlinedInput-root):not(.MuiFilledInput-root):not(.MuiInput-root)": FOCUS_RING },
      },
    },
    MuiButton: {
      defaultProps: { disableElevation: true },
      styleOverrides: {
        root: {
          borderRadius: 8,
          boxShadow: "none",
          padding: "8px 18px",
          fontSize: 13,
          "&:hover": { boxShadow: "none" },
        },
        sizeSmall: { padding: "6px 14px", fontSize: 12 },
      },
    },
    MuiIconButton: {
      styleOverrides: {
        root: { borderRadius: 8, padding: 6 },
        sizeSmall: { padding: 4 },
      },
    },
    MuiSelect: {
      styleOverrides: {
        root: { borderRadius: 8 },
        select: { padding: "8px 14px", fontSize: 13 },
      },
    },
    MuiMenu: {
      styleOverrides: {
        paper: { borderRadius: 8 },
      },
    },
    MuiMenuItem: {
      styleOverrides: {
        root: { fontSize: 13, minHeight: 40 },
      },
    },
    MuiOutlinedInput: {
      styleOverrides: {
        root: {
          borderRadius: 8,
          fontSize: 14,
          "& .MuiOutlinedInput-notchedOutline": { borderColor: white(0.1) },
          "&:hover .MuiOutlinedInput-notchedOutline": { borderColor: white(0.2) },
          "&.Mui-focused .MuiOutlinedInput-notchedOutline": { borderColor: violet },
        },
        input: { padding: "10px 14px" },
      },
    },
    MuiTextField: {
      defaultProps: { size: "small", variant: "outlined" },
    },
    MuiAlert: {
      styleOverrides: {
        root: { borderRadius: 8 },
      },
    },
    MuiDialog: {
      styleOverrides: {
        paper: { borderRadius: 12, backgroundColor: paper, backgroundImage: "none" },
      },
    },
    MuiPaper: {
      styleOverrides: {
        root: { borderRadius: 12 },
      },
    },
    MuiCard: {
      styleOverrides: {
        root: { borderRadius: 12 },
      },
    },
    MuiChip: {
      styleOverrides: {
        root: { height: 26, fontSize: 12, borderRadius: 6 },
        sizeSmall: { height: 22, fontSize: 11 },
      },
    },
    MuiTooltip: {
      styleOverrides: {
        tooltip: { fontSize: 12, backgroundColor: white(0.12), borderRadius: 6 },
      },
    },
  },
});
