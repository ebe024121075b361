import Box from "@mui/material/Box";
import type { ReactNode } from "react";
import { appStore } from "../store/appStore";
import { isActive } from "../store/types";

/** The rounded frame of the window; glass-like while a session runs on the meeting screen. */
export function AppShell({ children }: { children: ReactNode }) {
  const inMeeting = appStore((s) => isActive(s.session) && s.currentView === "chat");
  return (
    <Box
      component="main"
      data-in-meeting={inMeeting ? "true" : "false"}
      sx={{
        height: "100%",
        display: "flex",
        flexDirection: "column",
        borderRadius: "16px",
        overflow: "hidden",
        transition: "background-color 0.3s ease",
        ...(inMeeting
          ? {
              backgroundColor: "rgba(18, 18, 22, 0.92)",
              backdropFilter: "blur(24px) saturate(180%)",
            }
          : { backgroundColor: "background.default" }),
      }}
    >
      {children}
    </Box>
  );
}

/** The area below the header bar; it folds away while the window is the collapsed bar. */
export function ContentArea({ children }: { children: ReactNode }) {
  const isCollapsed = appStore((s) => s.isCollapsed);
  return (
    <Box
      data-testid="content-area"
      aria-hidden={isCollapsed ? true : undefined}
      // Folded away, its screen takes no focus either.
      inert={isCollapsed}
      sx={{
        flex: isCollapsed ? "0 0 0px" : "1 1 auto",
        minHeight: 0,
        maxHeight: "100%",
        height: isCollapsed ? 0 : "auto",
        opacity: isCollapsed ? 0 : 1,
        overflow: isCollapsed ? "hidden" : "auto",
        transition: "height 0.2s ease, opacity 0.15s ease",
      }}
    >
      {children}
    </Box>
  );
}
