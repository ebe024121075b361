import PlayArrow from "@mui/icons-material/PlayArrow";
import Refresh from "@mui/icons-material/Refresh";
import Settings from "@mui/icons-material/Settings";
import Stop from "@mui/icons-material/Stop";
import UnfoldLess from "@mui/icons-material/UnfoldLess";
import UnfoldMore from "@mui/icons-material/UnfoldMore";
import Alert from "@mui/material/Alert";
import Box from "@mui/material/Box";
import IconButton from "@mui/material/IconButton";
import Snackbar from "@mui/material/Snackbar";
import Typography from "@mui/material/Typography";
import { keyframes } from "@emotion/react";
import { useEffect, useState, type MouseEvent } from "react";
import { startDragging } from "../bridge";
import { Hint } from "../a11y/Hint";
import { appStore } from "../store/appStore";
import { isActive, type ConnectionState } from "../store/types";
import { PULSE_TIMING } from "../theme";
import { errorMessage, stopListeningAndEndSession } from "./sessionControl";

const spin = keyframes`from { transform: rotate(0deg); } to { transform: rotate(360deg); }`;

export const STATUS_COLOURS: Record<ConnectionState, string> = {
  ONLINE_READY: "#7F56D9",
  CONNECTING: "#fbbf24",
  OFFLINE_LOCKED: "#f87171",
  BOOT: "#6b7280",
};
const SESSION_COLOUR = "#7F56D9";

export const STATUS_CAPTIONS: Record<ConnectionState, string> = {
  ONLINE_READY: "Ready",
  CONNECTING: "Connecting...",
  OFFLINE_LOCKED: "Offline",
  BOOT: "Starting...",
};

/** Whole seconds as minutes (at least two digits) and seconds; never hours. */
export function formatClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  return `${String(minutes).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

function clockSince(started: number): string {
  return formatClock((Date.now() - started) / 1000);
}

// A press on a control belongs to the control, not to the window move.
const CONTROLS = "button, a, input, [role='button']";

function startWindowDrag(event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  // React passes on presses from its portals too (a tooltip lives at the end of the document);
  // only a press on the bar itself moves the window.
  if (!(event.target instanceof Node) || !event.currentTarget.contains(event.target)) return;
  if (event.target instanceof Element && event.target.closest(CONTROLS) !== null) return;
  event.preventDefault();
  startDragging().catch((error) => console.error("Failed to start dragging:", error));
}

// The session clock ticks on its own, so that a new second draws its figures again and nothing
// else of the bar. Its box is as wide as its figures (all of one width) and laid out on its own,
// so that a new second paints the figures alone, not the bar and the screen below it, as WebKit
// does for a change of the text around it.
function SessionClock({ startedAt }: { startedAt: string }) {
  const started = Date.parse(startedAt);
  const [clock, setClock] = useState(() => clockSince(started));
  useEffect(() => {
    const tick = () => setClock(clockSince(started));
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [started]);
  return (
    <Box
      component="span"
      sx={{
        display: "inline-block",
        verticalAlign: "top",
        contain: "strict",
        width: `calc(${clock.length}ch + ${clock.length * 0.04}em)`,
        height: "1.5em",
        lineHeight: 1.5,
      }}
    >
      {clock}
    </Box>
  );
}

export function HeaderBar() {
  const connectionState = appStore((s) => s.connectionState);
  const session = appStore((s) => s.session);
  const isStreaming = appStore((s) => s.isStreaming);
  const user = appStore((s) => s.user);
  const currentView = appStore((s) => s.currentView);
  const isCollapsed = appStore((s) => s.isCollapsed);

  const [notice, setNotice] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [refreshing, setRefreshing] = useState(false);

  const active = isActive(session);

  const onSessionButton = async () => {
    const store = appStore.getState();
    if (isActive(store.session)) {
      await stopListeningAndEndSession();
      return;
    }
    if (store.session !== null) store.clearSession();
    setStarting(true);
    try {
      await store.startSession();
    } catch (error) {
      setNotice(errorMessage(error));
    }
    setStarting(false);
  };

  const onRefresh = async () => {
    setRefreshing(true);
    try {
      await appStore.getState().fetchSessionHistory();
    } catch (error) {
      console.error("Failed to refresh data:", error);
    }
    setRefreshing(false);
  };

  const statusColour = active ? SESSION_COLOUR : STATUS_COLOURS[connectionState];
  const caption = active ? (
    <>
      Session <SessionClock startedAt={session.startedAt} />
    </>
  ) : (
    STATUS_CAPTIONS[connectionState]
  );
  const showSessionControls =
    connectionState === "ONLINE_READY" && currentView !== "session-detail" && currentView !== "settings";

  return (
    <>
      <Box
        component="header"
        data-testid="header-bar"
        onMouseDown={startWindowDrag}
        sx={{
          position: "relative",
          flexShrink: 0,
          minHeight: 44,
          py: 1,
          px: isCollapsed ? 1 : 2,
          display: "flex",
          alignItems: "center",
          gap: 1,
          borderBottom: isCollapsed ? "none" : "1px solid",
          borderColor: "lines.section",
          userSelect: "none",
          cursor: "default",
        }}
      >
        <Hint title={isCollapsed ? "Expand" : "Collapse"}>
          <IconButton
            aria-label={isCollapsed ? "Expand" : "Collapse"}
            onClick={() =>
              appStore
                .getState()
                .toggleCollapsed()
                .catch((error) => console.error("Failed to toggle collapse:", error))
            }
            sx={{ width: 32, height: 32, color: "text.secondary" }}
          >
            {isCollapsed ? <UnfoldMore fontSize="small" /> : <UnfoldLess fontSize="small" />}
          </IconButton>
        </Hint>
        <Box
          data-testid="status-dot"
          data-colour={statusColour}
          sx={{
            width: 8,
            height: 8,
            flexShrink: 0,
            borderRadius: "50%",
            bgcolor: statusColour,
            boxShadow: `0 0 8px ${statusColour}`,
            animation: connectionState === "CONNECTING" ? `pulse 1.5s ${PULSE_TIMING} infinite` : "none",
          }}
        />
        <Typography
          data-testid="status-caption"
          sx={{
            fontSize: 12,
            fontWeight: 500,
            textTransform: "uppercase",
            fontVariantNumeric: "tabular-nums",
            letterSpacing: "0.04em",
            whiteSpace: "nowrap",
            color: active ? "text.secondary" : "text.disabled",
          }}
        >
          {caption}
        </Typography>
        {isStreaming && (
          <Box
            data-testid="streaming-dot"
            sx={{
              width: 6,
              height: 6,
              flexShrink: 0,
              borderRadius: "50%",
              bgcolor: "primary.main",
              animation: `pulse 1s ${PULSE_TIMING} infinite`,
            }}
          />
        )}

        <Box
          sx={{
            display: "flex",
            alignItems: "center",
            gap: 1,
            pointerEvents: "none",
            ...(isCollapsed
              ? { ml: 1 }
              : { position: "absolute", left: "50%", top: "50%", transform: "translate(-50%, -50%)" }),
          }}
        >
          <Box component="img" src="/logo.png" alt="tavelo" sx={{ width: 24, height: 24, display: "block" }} />
          <Typography sx={{ fontSize: 16, fontWeight: 400, color: "text.primary" }}>tavelo</Typography>
        </Box>

        <Box sx={{ flexGrow: 1 }} />

        {user !== null && (
          <Box sx={{ display: "flex", alignItems: "center", gap: 1 }}>
            {showSessionControls && (
              <Hint title={active ? "End Session" : "Start Session"}>
                <span>
                  <IconButton
                    aria-label={active ? "End Session" : "Start Session"}
                    disabled={starting}
                    onClick={() => void onSessionButton()}
                    sx={{
                      width: 32,
                      height: 32,
                      color: "#ffffff",
                      bgcolor: active ? "error.main" : "primary.main",
                      "&:hover": { bgcolor: active ? "error.dark" : "primary.dark" },
                      "&.Mui-disabled": { color: "rgba(255, 255, 255, 0.6)", bgcolor: "primary.dark" },
                    }}
                  >
                    {active ? <Stop fontSize="small" /> : <PlayArrow fontSize="small" />}
                  </IconButton>
                </span>
              </Hint>
            )}
            {showSessionControls && !isCollapsed && (
              <Hint title="Refresh">
                <span>
                  <IconButton
                    aria-label="Refresh"
                    disabled={refreshing || active}
                    onClick={() => void onRefresh()}
                    sx={{ width: 32, height: 32, color: "text.secondary" }}
                  >
                    <Refresh
                      fontSize="small"
                      sx={{ animation: refreshing ? `${spin} 1s linear infinite` : "none" }}
                    />
                  </IconButton>
                </span>
              </Hint>
            )}
            {currentView !== "settings" && (
              <Hint title="Settings">
                <IconButton
                  aria-label="Settings"
                  onClick={() => appStore.getState().setShowSettings(true)}
                  sx={{ width: 32, height: 32, color: "text.secondary" }}
                >
                  <Settings fontSize="small" />
                </IconButton>
              </Hint>
            )}
          </Box>
        )}
      </Box>
      <Snackbar
        open={notice !== null}
        autoHideDuration={6000}
        onClose={(_, reason) => reason !== "clickaway" && setNotice(null)}
        anchorOrigin={{ vertical: "bottom", horizontal: "center" }}
      >
        <Alert variant="filled" severity="warning" onClose={() => setNotice(null)}>
          {notice}
        </Alert>
      </Snackbar>
    </>
  );
}
