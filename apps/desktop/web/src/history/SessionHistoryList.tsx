import ArrowForward from "@mui/icons-material/ArrowForward";
import DeleteOutline from "@mui/icons-material/DeleteOutline";
import EditOutlined from "@mui/icons-material/EditOutlined";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import ButtonBase from "@mui/material/ButtonBase";
import Dialog from "@mui/material/Dialog";
import DialogActions from "@mui/material/DialogActions";
import DialogContent from "@mui/material/DialogContent";
import DialogTitle from "@mui/material/DialogTitle";
import IconButton from "@mui/material/IconButton";
import TextField from "@mui/material/TextField";
import Typography from "@mui/material/Typography";
import { useEffect, useRef, useState, type MouseEvent } from "react";
import { FOCUS_TARGET, focusScreen, useScreenFocus } from "../a11y/focus";
import { HiddenHeading } from "../a11y/VisuallyHidden";
import { appStore } from "../store/appStore";
import { isActive, type BackendSession } from "../store/types";
import { colourPulse, PULSE_TIMING } from "../theme";
import { elapsed, rowDate, rowDuration } from "./formats";

const UNTITLED = "Untitled Session";
const green = (opacity: number) => `rgba(16, 185, 129, ${opacity})`;
const fade = colourPulse("#10b981", 0.5);

const HEADER_TEXT = { fontSize: 13, fontWeight: 600, color: "text.secondary" } as const;

function ColumnHeader() {
  return (
    <Box
      data-testid="history-header"
      sx={{ display: "flex", alignItems: "center", py: 1, borderBottom: "1px solid", borderColor: "lines.section" }}
    >
      <Typography sx={{ ...HEADER_TEXT, flex: 1 }}>Title</Typography>
      <Typography sx={{ ...HEADER_TEXT, width: 60, textAlign: "center" }}>Duration</Typography>
      <Typography sx={{ ...HEADER_TEXT, width: 130, textAlign: "right" }}>Date</Typography>
      <Box sx={{ width: 60, ml: 1.5 }} />
    </Box>
  );
}

function PlaceholderRow({ last }: { last: boolean }) {
  const bar = { height: 22, borderRadius: 1, bgcolor: "rgba(255, 255, 255, 0.06)" };
  return (
    <Box
      data-testid="history-placeholder"
      sx={{ display: "flex", alignItems: "center", gap: 2, py: 1.5, borderBottom: last ? "none" : "1px solid", borderColor: "lines.item" }}
    >
      <Box sx={{ ...bar, flex: 1 }} />
      <Box sx={{ ...bar, width: 50 }} />
      <Box sx={{ ...bar, width: 100 }} />
    </Box>
  );
}

function ActiveSessionCard({ startedAt }: { startedAt: string }) {
  return (
    <Box sx={{ pb: 2, mb: 2, borderBottom: "1px solid", borderColor: "lines.section" }}>
      <ButtonBase
        data-testid="active-session-card"
        onClick={() => appStore.getState().navigateToActiveSession()}
        sx={{
          display: "flex",
          alignItems: "center",
          gap: 1.5,
          width: "100%",
          p: 2,
          borderRadius: "16px",
          bgcolor: green(0.08),
          fontFamily: "inherit",
          textAlign: "left",
          cursor: "pointer",
          "&:hover, &.Mui-focusVisible": { bgcolor: green(0.12) },
          "&.Mui-focusVisible": { outline: "2px solid", outlineColor: "#10b981", outlineOffset: -2 },
        }}
      >
        <Box sx={{ width: 8, height: 8, borderRadius: "50%", bgcolor: "#10b981", animation: `${fade} 2s ${PULSE_TIMING} infinite` }} />
        <Box sx={{ flex: 1 }}>
          <Typography component="span" sx={{ display: "block", fontSize: 14, fontWeight: 600, color: "#34d399" }}>
            Active Session
          </Typography>
          <Typography component="span" sx={{ display: "block", fontSize: 12, color: "text.secondary" }}>{elapsed(startedAt)} elapsed · Click to resume</Typography>
        </Box>
        <ArrowForward fontSize="small" sx={{ color: "#10b981", opacity: 0.7 }} />
      </ButtonBase>
    </Box>
  );
}

/** The user's past sessions, with the running one on top and dialogs to rename or delete. */
export function SessionHistoryList() {
  const user = appStore((s) => s.user);
  const session = appStore((s) => s.session);
  const sessionHistory = appStore((s) => s.sessionHistory);
  const isLoadingHistory = appStore((s) => s.isLoadingHistory);

  const [renameOpen, setRenameOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [entry, setEntry] = useState<BackendSession | null>(null);
  const [title, setTitle] = useState("");
  const [busy, setBusy] = useState(false);
  // Read at once by a second Enter that comes before the redraw.
  const busyRef = useRef(false);
  const setBusyFlag = (flag: boolean) => {
    busyRef.current = flag;
    setBusy(flag);
  };

  useEffect(() => {
    if (user !== null) void appStore.getState().fetchSessionHistory();
  }, [user]);

  const active = isActive(session);

  // The focus lands on the list when it is shown, when its rows come after the placeholders, and
  // when a dialog closed over a row that is gone (a deleted session).
  const listRef = useRef<HTMLDivElement>(null);
  useScreenFocus(listRef, [isLoadingHistory, sessionHistory.length, active]);

  const openRename = (event: MouseEvent, target: BackendSession) => {
    event.stopPropagation();
    setEntry(target);
    setTitle(target.title ?? "");
    setRenameOpen(true);
  };
  const openDelete = (event: MouseEvent, target: BackendSession) => {
    event.stopPropagation();
    setEntry(target);
    setDeleteOpen(true);
  };
  // The entry is forgotten once the dialog has faded out, so its text stays while it fades.
  const closeRename = () => setRenameOpen(false);
  const closeDelete = () => setDeleteOpen(false);
  const forgetEntry = {
    transition: {
      onExited: () => {
        setEntry(null);
        // Once the dialog has gone: the focus it gives back may have nowhere to go.
        setTimeout(() => focusScreen(listRef.current), 0);
      },
    },
  };

  const save = async () => {
    const trimmed = title.trim();
    if (trimmed === "" || entry === null || busyRef.current) return;
    setBusyFlag(true);
    try {
      await appStore.getState().renameSession(entry.id, trimmed);
      closeRename();
    } catch (error) {
      console.error("Failed to rename session:", error);
    } finally {
      setBusyFlag(false);
    }
  };

  const remove = async () => {
    if (entry === null || busyRef.current) return;
    setBusyFlag(true);
    try {
      await appStore.getState().deleteSession(entry.id);
      closeDelete();
    } catch (error) {
      console.error("Failed to delete session:", error);
    } finally {
      setBusyFlag(false);
    }
  };

  let body;
  if (isLoadingHistory) {
    body = (
      <>
        <ColumnHeader />
        {[0, 1, 2, 3, 4].map((i) => (
          <PlaceholderRow key={i} last={i === 4} />
        ))}
      </>
    );
  } else if (sessionHistory.length > 0 || active) {
    body = (
      <>
        <ColumnHeader />
        {sessionHistory.map((s) => (
          <Box
            key={s.id}
            data-testid="history-row"
            data-session-id={s.id}
            onClick={() => appStore.getState().navigateToSessionDetail(s)}
            sx={{
              display: "flex",
              alignItems: "center",
              py: 1.5,
              borderBottom: "1px solid",
              borderColor: "lines.item",
              cursor: "pointer",
              "&:hover": { bgcolor: "rgba(255, 255, 255, 0.04)" },
              // The pencil and the bin show on hover, and while the keyboard is in the row.
              "& .row-actions": { opacity: 0 },
              "&:hover .row-actions, &:focus-within .row-actions": { opacity: 1 },
            }}
          >
            {/* The row's own button, for the keyboard; a click anywhere on the row does the same. */}
            <ButtonBase
              data-testid="row-open"
              sx={{
                flex: 1,
                minWidth: 0,
                display: "flex",
                alignItems: "center",
                justifyContent: "flex-start",
                fontFamily: "inherit",
                textAlign: "left",
                borderRadius: 1,
                "&.Mui-focusVisible": { outline: "2px solid", outlineColor: "primary.light" },
              }}
            >
              <Typography component="span" data-testid="row-title" noWrap sx={{ display: "block", flex: 1, minWidth: 0, fontSize: 14 }}>
                {s.title || UNTITLED}
              </Typography>
              <Typography component="span" data-testid="row-duration" sx={{ display: "block", width: 60, textAlign: "center", fontSize: 13, color: "text.secondary" }}>
                {rowDuration(s.durationSecs)}
              </Typography>
              <Typography component="span" data-testid="row-date" sx={{ display: "block", width: 130, textAlign: "right", fontSize: 13, color: "text.disabled" }}>
                {rowDate(s.startedAt)}
              </Typography>
            </ButtonBase>
            <Box className="row-actions" sx={{ width: 60, ml: 1.5, display: "flex", justifyContent: "flex-end" }}>
              <IconButton aria-label="Rename" size="small" onClick={(e) => openRename(e, s)} sx={{ color: "text.secondary" }}>
                <EditOutlined sx={{ fontSize: 16 }} />
              </IconButton>
              <IconButton
                aria-label="Delete"
                size="small"
                onClick={(e) => openDelete(e, s)}
                sx={{ color: "text.secondary", "&:hover": { color: "error.main" } }}
              >
                <DeleteOutline sx={{ fontSize: 16 }} />
              </IconButton>
            </Box>
          </Box>
        ))}
      </>
    );
  } else {
    body = (
      <Box sx={{ textAlign: "center", mt: 8 }}>
        <Typography tabIndex={-1} {...{ [FOCUS_TARGET]: "landing" }} sx={{ fontSize: 15, color: "text.secondary" }}>
          No sessions yet
        </Typography>
        <Typography sx={{ fontSize: 13, color: "text.disabled", mt: 0.5 }}>Start a session to begin</Typography>
      </Box>
    );
  }

  return (
    <Box ref={listRef} data-testid="session-history" sx={{ height: "100%", overflowY: "auto" }}>
      <HiddenHeading>Sessions</HiddenHeading>
      <Box sx={{ maxWidth: 800, mx: "auto", px: 3, py: 2 }}>
        {active && <ActiveSessionCard startedAt={session.startedAt} />}
        {body}
      </Box>

      <Dialog open={renameOpen} onClose={closeRename} maxWidth="xs" fullWidth slotProps={forgetEntry}>
        <DialogTitle>Rename Session</DialogTitle>
        <DialogContent>
          <TextField
            autoFocus
            fullWidth
            size="small"
            placeholder="Enter session title"
            value={title}
            onChange={(event) => setTitle(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                void save();
              }
            }}
            sx={{ mt: 1 }}
          />
        </DialogContent>
        <DialogActions>
          <Button onClick={closeRename} disabled={busy} color="inherit">
            Cancel
          </Button>
          <Button variant="contained" onClick={() => void save()} disabled={busy || title.trim() === ""}>
            {busy ? "Saving..." : "Save"}
          </Button>
        </DialogActions>
      </Dialog>

      <Dialog open={deleteOpen} onClose={closeDelete} maxWidth="xs" fullWidth slotProps={forgetEntry}>
        <DialogTitle>Delete Session</DialogTitle>
        <DialogContent>
          <Typography sx={{ color: "text.secondary", fontSize: 14 }}>
            {`Are you sure you want to delete "${entry?.title || UNTITLED}"? This action cannot be undone.`}
          </Typography>
        </DialogContent>
        <DialogActions>
          <Button onClick={closeDelete} disabled={busy} color="inherit">
            Cancel
          </Button>
          <Button variant="contained" color="error" onClick={() => void remove()} disabled={busy}>
            {busy ? "Deleting..." : "Delete"}
          </Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}
