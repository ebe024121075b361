import Box from "@mui/material/Box";
import type { ReactNode } from "react";
import { SCREEN_HEADING } from "./focus";

// Read by screen readers, never drawn.
const hidden = {
  position: "absolute",
  width: "1px",
  height: "1px",
  p: 0,
  m: "-1px",
  overflow: "hidden",
  clip: "rect(0 0 0 0)",
  whiteSpace: "nowrap",
  border: 0,
} as const;

/** The heading of a screen that draws none: screen readers can jump to it, nobody sees it. */
export function HiddenHeading({ children }: { children: ReactNode }) {
  return (
    <Box component="h1" tabIndex={-1} {...{ [SCREEN_HEADING]: "" }} sx={hidden}>
      {children}
    </Box>
  );
}
