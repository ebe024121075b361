import ArrowBack from "@mui/icons-material/ArrowBack";
import Box from "@mui/material/Box";
import IconButton from "@mui/material/IconButton";
import Typography from "@mui/material/Typography";
import { useRef } from "react";
import { FOCUS_TARGET, useScreenFocus } from "../a11y/focus";
import { markdownToHtml } from "../answers/markdownToHtml";
import { appStore } from "../store/appStore";
import { detailDate, detailDuration } from "./formats";

const NOTES_STYLE = {
  color: "text.primary",
  "& *": { color: "text.primary" },
  "& h2": { fontSize: 18, fontWeight: 600, mt: "24px", mb: "12px" },
  "& h3": { fontSize: 16, fontWeight: 600, mt: "20px", mb: "8px" },
  "& h4": { fontSize: 15, fontWeight: 600, mt: "16px", mb: "8px" },
  "& p": { fontSize: 14, lineHeight: 1.7, mt: 0, mb: "12px" },
  "& li": { fontSize: 14, lineHeight: 1.7, mb: "4px", ml: "16px" },
  "& strong": { fontWeight: 600 },
  "& code": {
    bgcolor: "rgba(255, 255, 255, 0.1)",
    px: "6px",
    py: "2px",
    borderRadius: "4px",
    fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
    fontSize: 13,
  },
  "& pre": { bgcolor: "rgba(255, 255, 255, 0.08)", p: "16px", my: "16px", borderRadius: "8px", overflowX: "auto" },
  "& pre code": { bgcolor: "transparent", p: 0 },
  "& a": { color: "primary.main", textDecoration: "none" },
  "& a:hover": { textDecoration: "underline" },
} as const;

/** The read-only detail of one past session: title, date, duration and its notes. */
export function SessionDetail() {
  const session = appStore((s) => s.selectedSession);
  const screenRef = useRef<HTMLDivElement>(null);
  useScreenFocus(screenRef, [session === null]);
  if (session === null) return <Box ref={screenRef} data-screen="session-detail" />;
  const summary = session.summary ?? "";
  return (
    <Box ref={screenRef} data-screen="session-detail" sx={{ height: "100%", display: "flex", flexDirection: "column" }}>
      <Box sx={{ px: 2, py: 1, display: "flex", alignItems: "center", gap: 0.5, borderBottom: "1px solid", borderColor: "lines.section" }}>
        <IconButton aria-label="Back" size="small" onClick={() => appStore.getState().navigateToHome()} sx={{ color: "text.secondary" }}>
          <ArrowBack fontSize="small" />
        </IconButton>
        <Typography sx={{ fontSize: 14, color: "text.secondary" }}>Back</Typography>
      </Box>
      <Box
        data-testid="detail-scroll"
        role="region"
        aria-label="Session notes"
        tabIndex={0}
        {...{ [FOCUS_TARGET]: "region" }}
        sx={{ flex: 1, overflowY: "auto" }}
      >
        <Box sx={{ maxWidth: 680, mx: "auto", px: 3, py: 4 }}>
          <Box sx={{ pb: 3, mb: 3, borderBottom: "1px solid", borderColor: "lines.section" }}>
            <Typography component="h1" data-testid="detail-title" sx={{ fontSize: 22, fontWeight: 600, lineHeight: 1.4 }}>
              {session.title || "Untitled Session"}
            </Typography>
            <Typography data-testid="detail-meta" sx={{ fontSize: 13, color: "text.secondary", mt: 0.5 }}>
              {detailDate(session.startedAt)} · {detailDuration(session.durationSecs)}
            </Typography>
          </Box>
          {summary.trim() !== "" ? (
            <Box data-testid="detail-notes" sx={NOTES_STYLE} dangerouslySetInnerHTML={{ __html: markdownToHtml(summary, 2) }} />
          ) : (
            <Typography sx={{ textAlign: "center", color: "text.secondary", my: 4, fontSize: 14 }}>
              No notes available for this session.
            </Typography>
          )}
          <Box sx={{ mt: 4, pt: 3, borderTop: "1px solid", borderColor: "lines.section" }}>
            <Typography sx={{ fontSize: 12, color: "text.disabled" }}>Session ID: {session.id}</Typography>
          </Box>
        </Box>
      </Box>
    </Box>
  );
}
