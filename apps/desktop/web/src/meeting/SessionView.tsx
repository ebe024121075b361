import ArrowBack from "@mui/icons-material/ArrowBack";
import ChatBubbleOutline from "@mui/icons-material/ChatBubbleOutline";
import Close from "@mui/icons-material/Close";
import DeleteOutline from "@mui/icons-material/DeleteOutline";
import DescriptionOutlined from "@mui/icons-material/DescriptionOutlined";
import LightbulbOutlined from "@mui/icons-material/LightbulbOutlined";
import Mic from "@mui/icons-material/Mic";
import MicOff from "@mui/icons-material/MicOff";
import Monitor from "@mui/icons-material/Monitor";
import Send from "@mui/icons-material/Send";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import IconButton from "@mui/material/IconButton";
import InputBase from "@mui/material/InputBase";
import MenuItem from "@mui/material/MenuItem";
import Select from "@mui/material/Select";
import Typography from "@mui/material/Typography";
import { memo, useCallback, useEffect, useRef, useState, type FormEvent, type RefObject } from "react";
import { listen, type UnlistenFn } from "../bridge";
import { MessageBubble } from "../answers/MessageBubble";
import { SessionHistoryList } from "../history/SessionHistoryList";
import { transcriptLog } from "../live/transcriptLog";
import { useLiveTranscription } from "../live/useLiveTranscription";
import { QUESTION_FIELD_ATTRIBUTE } from "../shell/useKeyboardShortcuts";
import { FOCUS_TARGET, focusScreen, useInertAround, useScreenFocus } from "../a11y/focus";
import { Hint } from "../a11y/Hint";
import { HiddenHeading } from "../a11y/VisuallyHidden";
import { appStore, isEndRequested } from "../store/appStore";
import { isActive, type ChatMessage, type ConnectionState } from "../store/types";
import { colourPulse, PULSE_TIMING, theme } from "../theme";
import { modifierKey } from "./prompts";
import { FinalLines, interimLine as toInterimLine, LineRow, transcriptLineSx, useDrawnBlocks } from "./TranscriptLines";
import { useMeetingActions } from "./useMeetingActions";

export const MEETING_TYPES: [string, string][] = [
  ["", "General"],
  ["job interview", "Job Interview"],
  ["sales call", "Sales Call"],
  ["team meeting", "Team Meeting"],
  ["client meeting", "Client Meeting"],
  ["presentation", "Presentation"],
  ["negotiation", "Negotiation"],
];

const pulse = colourPulse(theme.palette.primary.main, 0.3);

// The two lists that change while a meeting runs (a line each interim result, a piece each
// streamed chunk) are laid out and painted on their own: their size comes from the screen around
// them, never from what they hold. Without this, WebKit lays out the flex boxes around a list
// again on each change and paints the whole meeting screen, 900 by 400 pixels, for one line.
const ownLayout = { contain: "strict" } as const;

/** The meeting screen: transcript drawer, answers, assist buttons and the question field. */
// The drawer's and the chat's top bars: one height and one dividing line.
const barSx = {
  minHeight: 48,
  px: 1.5,
  display: "flex",
  alignItems: "center",
  gap: 1,
  borderBottom: "1px solid",
  borderColor: "lines.section",
} as const;

interface MainColumnProps {
  messages: ChatMessage[];
  isListening: boolean;
  connectionState: ConnectionState;
  meetingContext: string | null;
  open: boolean;
  hasTranscript: boolean;
  streamingMessageId: string | null;
  busy: boolean;
  answerSpinner: boolean;
  whatToSayRunning: boolean;
  question: string;
  setQuestion: (text: string) => void;
  submit: (event: FormEvent) => void;
  questionRef: RefObject<HTMLInputElement | null>;
  answersEndRef: RefObject<HTMLDivElement | null>;
  endAndGoBack: () => void;
  toggleListening: () => void;
  toggleDrawer: () => void;
  screenAssist: () => Promise<void>;
  whatToSay: () => Promise<void>;
}

// The toolbar, the answers and the question form: drawn again when one of their own values
// changes, not for each interim result that the drawer shows.
const MainColumn = memo(function MainColumn({
  messages,
  isListening,
  connectionState,
  meetingContext,
  open,
  hasTranscript,
  streamingMessageId,
  busy,
  answerSpinner,
  whatToSayRunning,
  question,
  setQuestion,
  submit,
  questionRef,
  answersEndRef,
  endAndGoBack,
  toggleListening,
  toggleDrawer,
  screenAssist,
  whatToSay,
}: MainColumnProps) {
  const mod = modifierKey();
  return (
    <Box sx={{ flex: 1, minWidth: 0, display: "flex", flexDirection: "column" }}>
      <Box sx={barSx}
      >
        <Hint title="End Session & Go Back">
          <IconButton aria-label="End Session & Go Back" size="small" onClick={endAndGoBack} sx={{ color: "text.secondary" }}>
            <ArrowBack fontSize="small" />
          </IconButton>
        </Hint>
        <Button
          data-testid="listening-button"
          variant={isListening ? "contained" : "outlined"}
          color={isListening ? "success" : "inherit"}
          size="small"
          disabled={connectionState !== "ONLINE_READY"}
          startIcon={isListening ? <Mic fontSize="small" /> : <MicOff fontSize="small" />}
          onClick={toggleListening}
          sx={{ width: 100, height: 32, ...(isListening ? {} : { borderColor: "lines.section", color: "text.secondary" }) }}
        >
          {isListening ? "Pause" : "Resume"}
        </Button>
        <Select
          data-testid="meeting-type"
          size="small"
          displayEmpty
          value={meetingContext ?? ""}
          disabled={isListening}
          onChange={(event) => appStore.getState().setMeetingContext(event.target.value === "" ? null : event.target.value)}
          renderValue={(value) => MEETING_TYPES.find(([v]) => v === value)?.[1] ?? "General"}
          // The theme sets 13-pixel text on the select's inner element; this one is 12.
          SelectDisplayProps={{ style: { fontSize: 12 }, "aria-label": "Meeting type" } as object}
          sx={{ minWidth: 100, height: 32, fontSize: 12 }}
        >
          {MEETING_TYPES.map(([value, label]) => (
            <MenuItem key={label} value={value} sx={{ fontSize: 12 }}>
              {label}
            </MenuItem>
          ))}
        </Select>
        <Box sx={{ flexGrow: 1 }} />
        <Hint title="Transcript">
          <IconButton
            aria-label="Transcript"
            size="small"
            onClick={toggleDrawer}
            sx={{ color: open ? "primary.main" : "text.secondary", position: "relative" }}
          >
            <DescriptionOutlined fontSize="small" />
            {!open && hasTranscript && (
              <Box
                data-testid="transcript-dot"
                sx={{ position: "absolute", top: 4, right: 4, width: 6, height: 6, borderRadius: "50%", bgcolor: "secondary.main" }}
              />
            )}
          </IconButton>
        </Hint>
      </Box>

      <Box
        data-testid="answer-list"
        role="region"
        aria-label="Answers"
        tabIndex={0}
        {...{ [FOCUS_TARGET]: "region" }}
        sx={{ ...ownLayout, flex: 1, overflowY: "auto", px: 2, py: 1.5, display: "flex", flexDirection: "column", gap: 1.5 }}>
        {messages.length === 0 ? (
          <Box sx={{ m: "auto", textAlign: "center" }}>
            <ChatBubbleOutline sx={{ fontSize: 40, color: "text.disabled", opacity: 0.5 }} />
            <Typography sx={{ fontSize: 14, color: "text.secondary", mt: 1 }}>
              {isListening ? "Listening..." : "Ready to assist"}
            </Typography>
            <Typography sx={{ fontSize: 12, color: "text.disabled", mt: 0.5 }}>
              {isListening ? 'Press "What to say?" for suggestions' : "Start listening or ask a question"}
            </Typography>
          </Box>
        ) : (
          messages.map((message) => (
            <MessageBubble
              key={message.id}
              message={message}
              isStreaming={message.id === streamingMessageId && message.isStreaming === true}
            />
          ))
        )}
        <div ref={answersEndRef} />
      </Box>

      <Box sx={{ px: 2, pb: 1.5, pt: 1, display: "flex", flexDirection: "column", gap: 1 }}>
        <Box sx={{ display: "flex", gap: 1 }}>
          <Button
            variant="outlined"
            color="primary"
            disabled={busy}
            onClick={() => void screenAssist()}
            startIcon={
              answerSpinner ? <CircularProgress size={16} color="inherit" aria-label="Answering" /> : <Monitor fontSize="small" />
            }
            sx={{ flex: 1, height: 44, justifyContent: "flex-start" }}
          >
            <Box component="span" sx={{ flexGrow: 1, textAlign: "left" }}>
              Read my screen and help
            </Box>
            <Box component="span" sx={{ color: "text.disabled", fontSize: 11, ml: 1 }}>
              {mod}+Enter
            </Box>
          </Button>
          <Button
            variant="outlined"
            color="warning"
            disabled={busy || !hasTranscript}
            onClick={() => void whatToSay()}
            startIcon={
              whatToSayRunning ? (
                <CircularProgress size={16} color="inherit" aria-label="Finding what to say" />
              ) : (
                <LightbulbOutlined fontSize="small" />
              )
            }
            sx={{ flex: 1, height: 44, justifyContent: "flex-start" }}
          >
            <Box component="span" sx={{ flexGrow: 1, textAlign: "left" }}>
              What to Say?
            </Box>
            <Box component="span" sx={{ color: "text.disabled", fontSize: 11, ml: 1 }}>
              {mod}+S
            </Box>
          </Button>
        </Box>
        <Box component="form" onSubmit={submit} sx={{ display: "flex", gap: 1 }}>
          <InputBase
            inputRef={questionRef}
            value={question}
            onChange={(event) => setQuestion(event.target.value)}
            placeholder={busy ? "Processing..." : "Ask anything..."}
            disabled={busy}
            inputProps={{ [QUESTION_FIELD_ATTRIBUTE]: "", "aria-label": "Question" }}
            sx={{
              flex: 1,
              height: 40,
              px: 1.5,
              fontSize: 14,
              borderRadius: 2,
              border: "1px solid",
              borderColor: "lines.section",
              bgcolor: "rgba(255, 255, 255, 0.04)",
            }}
          />
          <IconButton
            type="submit"
            aria-label="Send"
            disabled={busy || question.trim() === ""}
            sx={{
              width: 40,
              height: 40,
              borderRadius: 2,
              bgcolor: "primary.main",
              color: "#ffffff",
              "&:hover": { bgcolor: "primary.dark" },
              "&.Mui-disabled": { bgcolor: "rgba(127, 86, 217, 0.3)", color: "rgba(255, 255, 255, 0.5)" },
            }}
          >
            {answerSpinner ? <CircularProgress size={18} color="inherit" aria-label="Answering" /> : <Send fontSize="small" />}
          </IconButton>
        </Box>
      </Box>
    </Box>
  );
});

// Scrolls the list that ends with `end` smoothly to its end. Only that list moves: bringing `end`
// into view would also scroll every box around it, the page itself included, and the collapsed
// bar, 44 pixels of a taller page, would lose its header to the scroll.
function scrollToEnd(end: HTMLElement | null): void {
  const list = end?.parentElement;
  list?.scrollTo?.({ top: list.scrollHeight, behavior: "smooth" });
}

// The interim line follows the interim result itself: an interim result, several a second, draws
// this line again and nothing else of the meeting screen.
const InterimLine = memo(function InterimLine({ endRef }: { endRef: RefObject<HTMLDivElement | null> }) {
  const interimText = appStore((s) => s.interimText);
  useEffect(() => {
    scrollToEnd(endRef.current);
  }, [interimText, endRef]);
  const line = toInterimLine(interimText);
  return line === null ? null : <LineRow {...line} interim />;
});

const NoTranscript = memo(function NoTranscript() {
  return (
    <Box sx={{ textAlign: "center", mt: 4 }}>
      <Typography sx={{ fontSize: 13, color: "text.secondary" }}>No transcript yet.</Typography>
      <Typography sx={{ fontSize: 12, color: "text.disabled", mt: 0.5 }}>
        Start listening to capture conversation.
      </Typography>
    </Box>
  );
});

// The drawer's lines: drawn again for a final result, and when an interim line comes or goes. Only
// these are: the styled body around them is not drawn again for a result.
const TranscriptLinesShown = memo(function TranscriptLinesShown({ endRef }: { endRef: RefObject<HTMLDivElement | null> }) {
  const transcript = appStore((s) => s.liveTranscript);
  const hasInterim = appStore((s) => toInterimLine(s.interimText) !== null);
  const blocks = useDrawnBlocks(transcriptLog(transcript).blocks);
  useEffect(() => {
    scrollToEnd(endRef.current);
  }, [transcript, endRef]);
  if (blocks.every((lines) => lines.length === 0) && !hasInterim) return <NoTranscript />;
  return (
    <>
      <FinalLines blocks={blocks} />
      <InterimLine endRef={endRef} />
    </>
  );
});

const TranscriptBody = memo(function TranscriptBody() {
  const endRef = useRef<HTMLDivElement>(null);
  return (
    <Box
      data-testid="transcript-body"
      role="region"
      aria-label="Transcript"
      tabIndex={0}
      {...{ [FOCUS_TARGET]: "region" }}
      sx={{ ...ownLayout, flex: 1, overflowY: "auto", p: 1.5, width: 240, ...transcriptLineSx }}>
      <TranscriptLinesShown endRef={endRef} />
      <div ref={endRef} />
    </Box>
  );
});

// While the session's notes are written nothing else of the page can be reached: the overlay
// holds the focus and makes the rest inert. When it goes, the focus lands on the screen below it.
function SavingOverlay({ screenRef }: { screenRef: RefObject<HTMLDivElement | null> }) {
  const ref = useRef<HTMLDivElement>(null);
  useInertAround(ref);
  useEffect(() => {
    ref.current?.focus();
    return () => focusScreen(screenRef.current);
  }, [screenRef]);
  return (
    <Box
      ref={ref}
      data-testid="ending-overlay"
      role="dialog"
      aria-modal="true"
      aria-labelledby="ending-overlay-text"
      tabIndex={-1}
      {...{ [FOCUS_TARGET]: "region" }}
      sx={{
        position: "fixed",
        inset: 0,
        zIndex: 1400,
        bgcolor: "rgba(18, 18, 22, 0.95)",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        gap: 2,
      }}
    >
      <CircularProgress size={32} aria-label="Saving session" />
      <Typography id="ending-overlay-text" sx={{ color: "text.secondary" }}>
        Saving session and generating notes...
      </Typography>
    </Box>
  );
}

export function SessionView() {
  const session = appStore((s) => s.session);
  const currentView = appStore((s) => s.currentView);
  const connectionState = appStore((s) => s.connectionState);
  const isStreaming = appStore((s) => s.isStreaming);
  const streamingMessageId = appStore((s) => s.streamingMessageId);
  const meetingContext = appStore((s) => s.meetingContext);
  const isEndingSession = appStore((s) => s.isEndingSession);
  const { isListening, startListening, stopListening, clearLiveTranscript } = useLiveTranscription();
  // Whether there is a transcript, not the transcript: the screen is not drawn again for each
  // final result, only the drawer's lines are.
  const hasTranscript = appStore((s) => s.liveTranscript !== "");

  const [question, setQuestion] = useState("");
  const { ask, screenAssist, whatToSay, whatToSayRunning } = useMeetingActions();
  const [drawerOpen, setDrawerOpen] = useState(false);
  const questionRef = useRef<HTMLInputElement>(null);
  const answersEndRef = useRef<HTMLDivElement>(null);

  // Listening starts with the session, and again after a pause when the session changes, but
  // never again once the user asked to end it (it stays active while its notes are written).
  useEffect(() => {
    if (
      isActive(session) &&
      !isEndRequested(session) &&
      currentView === "chat" &&
      connectionState === "ONLINE_READY"
    ) {
      if (!appStore.getState().isListening) void startListening();
      setDrawerOpen(true);
    }
  }, [session, currentView, connectionState, startListening]);

  useEffect(() => {
    questionRef.current?.focus();
  }, [session]);

  // Anywhere the question field cannot take it (it is disabled while an answer streams).
  const screenRef = useRef<HTMLDivElement>(null);
  useScreenFocus(screenRef, [currentView, session === null]);

  const messages = session?.messages;
  useEffect(() => {
    scrollToEnd(answersEndRef.current);
  }, [messages]);

  const submit = useCallback(
    (event: FormEvent) => {
      event.preventDefault();
      if (ask(question)) setQuestion("");
    },
    [ask, question],
  );
  const toggleDrawer = useCallback(() => setDrawerOpen((o) => !o), []);
  const toggleListening = useCallback(
    () => void (isListening ? stopListening() : startListening()),
    [isListening, startListening, stopListening],
  );

  useEffect(() => {
    let cleaned = false;
    let stop: UnlistenFn | null = null;
    listen("toggle-transcript", () => setDrawerOpen((open) => !open)).then(
      (unlisten) => (cleaned ? unlisten() : (stop = unlisten)),
      (error) => console.error("Cannot listen to toggle-transcript:", error),
    );
    return () => {
      cleaned = true;
      stop?.();
    };
  }, []);

  const endAndGoBack = useCallback(() => {
    if (appStore.getState().isListening) void stopListening();
    setDrawerOpen(false);
    appStore.getState().endSession();
    appStore.getState().navigateToHome();
  }, [stopListening]);

  const overlay = isEndingSession ? <SavingOverlay screenRef={screenRef} /> : null;

  if (session === null || currentView === "home") {
    return (
      <Box ref={screenRef} data-screen="meeting" sx={{ height: "100%" }}>
        <SessionHistoryList />
        {overlay}
      </Box>
    );
  }

  const busy = isStreaming || whatToSayRunning;
  const answerSpinner = isStreaming && !whatToSayRunning;
  const open = drawerOpen && !isEndingSession;

  return (
    <Box ref={screenRef} data-screen="meeting" sx={{ height: "100%", display: "flex", minHeight: 0 }}>
      <HiddenHeading>Meeting</HiddenHeading>
      <Box
        data-testid="transcript-drawer"
        data-open={open ? "true" : "false"}
        // The closed drawer keeps its content, out of sight: out of the keyboard's reach too.
        inert={!open}
        sx={{
          width: open ? 240 : 0,
          flexShrink: 0,
          overflow: "hidden",
          transition: "width 0.2s ease",
          borderRight: open ? "1px solid" : "none",
          borderColor: "lines.section",
          display: "flex",
          flexDirection: "column",
          bgcolor: "rgba(255, 255, 255, 0.02)",
        }}
      >
        <Box sx={{ ...barSx, width: 240 }}
        >
          {isListening && (
            <Box
              data-testid="listening-dot"
              sx={{ width: 8, height: 8, borderRadius: "50%", bgcolor: "primary.main", animation: `${pulse} 1.5s ${PULSE_TIMING} infinite` }}
            />
          )}
          <Typography sx={{ fontSize: 12, fontWeight: 600, letterSpacing: 0.8, textTransform: "uppercase", color: "text.secondary", flexGrow: 1 }}>
            Transcript
          </Typography>
          <IconButton aria-label="Close transcript" size="small" onClick={toggleDrawer} sx={{ color: "text.secondary" }}>
            <Close fontSize="small" />
          </IconButton>
        </Box>
        <TranscriptBody />
        {hasTranscript && (
          <Box sx={{ p: 1.5, width: 240 }}>
            <Button fullWidth variant="outlined" color="error" size="small" startIcon={<DeleteOutline />} onClick={clearLiveTranscript}>
              Clear
            </Button>
          </Box>
        )}
      </Box>

      <MainColumn
        messages={session.messages}
        isListening={isListening}
        connectionState={connectionState}
        meetingContext={meetingContext}
        open={open}
        hasTranscript={hasTranscript}
        streamingMessageId={streamingMessageId}
        busy={busy}
        answerSpinner={answerSpinner}
        whatToSayRunning={whatToSayRunning}
        question={question}
        setQuestion={setQuestion}
        submit={submit}
        questionRef={questionRef}
        answersEndRef={answersEndRef}
        endAndGoBack={endAndGoBack}
        toggleListening={toggleListening}
        toggleDrawer={toggleDrawer}
        screenAssist={screenAssist}
        whatToSay={whatToSay}
      />
      {overlay}
    </Box>
  );
}
