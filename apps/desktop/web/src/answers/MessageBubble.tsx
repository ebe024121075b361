import LightbulbOutlined from "@mui/icons-material/LightbulbOutlined";
import Monitor from "@mui/icons-material/Monitor";
import Box from "@mui/material/Box";
import Chip from "@mui/material/Chip";
import Typography from "@mui/material/Typography";
import type { ChatMessage } from "../store/types";
import { memo } from "react";
import { markdownToHtml } from "./markdownToHtml";

const amber = (opacity: number) => `rgba(251, 191, 36, ${opacity})`;

function clockTime(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

const CURSOR = '<span data-streaming-cursor="">|</span>';

// The cursor goes right after the last text, inside the elements that the text ends in, so it
// stays on the text's line (a list item, a heading or strong text included).
function withCursor(html: string): string {
  return html.replace(/((?:<\/[a-z0-9]+>)*)$/, `${CURSOR}$1`);
}

export interface MessageBubbleProps {
  message: ChatMessage;
  /** This is the message that streamed text is arriving in. */
  isStreaming: boolean;
}

/** One answer of the meeting screen; the user's own questions are kept but not shown. Drawn
 * again only when its message changes: the meeting screen redraws on every interim result. */
export const MessageBubble = memo(function MessageBubble({ message, isStreaming }: MessageBubbleProps) {
  if (message.role === "user") return null;
  const suggestion = message.type === "suggestion";
  const html = markdownToHtml(message.content ?? "", 1);
  return (
    <Box
      data-message-id={message.id}
      sx={{ display: "flex", flexDirection: "column", gap: 0.75, animation: "slideIn 0.2s ease-out" }}
    >
      {message.type === "screen-assist" && (
        <Chip
          size="small"
          icon={<Monitor fontSize="small" />}
          label="Screen Assist"
          sx={{
            alignSelf: "flex-start",
            bgcolor: "primary.dark",
            color: "primary.light",
            "& .MuiChip-icon": { color: "primary.light" },
          }}
        />
      )}
      {suggestion && (
        <Chip
          size="small"
          icon={<LightbulbOutlined fontSize="small" />}
          label="What to Say"
          sx={{
            alignSelf: "flex-start",
            bgcolor: amber(0.12),
            color: "warning.main",
            "& .MuiChip-icon": { color: "warning.main" },
          }}
        />
      )}
      <Box
        sx={{
          p: 2,
          borderRadius: 2,
          border: "1px solid",
          borderColor: suggestion ? amber(0.2) : "divider",
          bgcolor: suggestion ? amber(0.08) : "#1a1a1f",
          fontSize: suggestion ? 15 : 14,
          fontWeight: suggestion ? 500 : 400,
          lineHeight: 1.6,
          color: "#ffffff",
          overflowWrap: "anywhere",
          "& *": { color: "#ffffff" },
          "& code": {
            bgcolor: "rgba(255, 255, 255, 0.1)",
            px: "6px",
            py: "2px",
            borderRadius: "4px",
            fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
            fontSize: "0.9em",
          },
          "& pre": {
            bgcolor: "rgba(255, 255, 255, 0.08)",
            p: "12px",
            my: "8px",
            borderRadius: "8px",
            overflowX: "auto",
          },
          "& pre code": { bgcolor: "transparent", p: 0 },
          "& a": { color: "#a78bfa" },
          "& li": { ml: 2.5 },
          "& [data-streaming-cursor]": { color: "primary.main", animation: "blink 1s step-end infinite" },
        }}
      >
        <div dangerouslySetInnerHTML={{ __html: isStreaming ? withCursor(html) : html }} />
      </Box>
      <Typography variant="caption" sx={{ color: "text.disabled" }}>
        {clockTime(message.timestamp)}
      </Typography>
    </Box>
  );
});
