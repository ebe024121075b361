import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, resetAppStore } from "../store/appStore";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";
import { SUGGESTION_WAIT_LIMIT_MS, setSuggestionWaitLimit, useLiveTranscription } from "./useLiveTranscription";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let hook: ReturnType<typeof useLiveTranscription>;
function Harness() {
  hook = useLiveTranscription();
  return null;
}

let consoleLines: ReturnType<typeof captureConsole>;

beforeEach(() => {
  resetFake()
    .on("start_deepgram_streaming", () => null)
    .on("stop_deepgram_streaming", () => null);
  resetAppStore();
  appStore.setState({ connectionState: "ONLINE_READY", authToken: "tok" });
  consoleLines = captureConsole();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  setSuggestionWaitLimit();
});

const names = () => fake().calls.map((c) => c.name);

async function listening() {
  const view = render(<Harness />);
  await act(() => hook.startListening());
  await waitFor(() => expect(fake().listenerCount("deepgram-transcript")).toBe(1));
  return view;
}

type Event = [speaker: string, text: string, isFinal: boolean];
const send = (speaker: string, text: string, is_final: boolean) =>
  act(() => fake().emit("deepgram-transcript", { speaker, text, is_final, confidence: 0.9 }));

describe("the transcript lines", () => {
  it.each<[string, Event[], string, string]>([
    ["same speaker appends to the line", [["you", "hello", true], ["you", "there", true]], "You: hello there\n", ""],
    [
      "the other speaker starts a line",
      [["you", "hello", true], ["you", "there", true], ["them", "hi", true]],
      "You: hello there\nThem: hi\n",
      "",
    ],
    ["a speaker other than you is Them", [["system", "ok", true]], "Them: ok\n", ""],
    ["text is trimmed", [["you", "  padded  ", true]], "You: padded\n", ""],
    ["blanks are ignored", [["them", "maybe", false], ["you", "   ", true], ["you", "", false]], "", "Them: maybe"],
    ["interim replaces interim", [["you", "hel", false], ["you", "hello wor", false]], "", "You: hello wor"],
    ["interim then final", [["you", "hel", false], ["you", "hello", true]], "You: hello\n", ""],
    [
      "back to the first speaker starts another line",
      [["you", "a", true], ["them", "b", true], ["you", "c", true]],
      "You: a\nThem: b\nYou: c\n",
      "",
    ],
  ])("%s", async (_, events, transcript, interim) => {
    await listening();
    for (const [speaker, text, isFinal] of events) send(speaker, text, isFinal);
    expect(appStore.getState().liveTranscript).toBe(transcript);
    expect(appStore.getState().interimText).toBe(interim);
  });

  it("starts a new line after the transcript was cleared, even for the same speaker", async () => {
    await listening();
    send("you", "before", true);
    act(() => hook.clearLiveTranscript());
    send("you", "after", true);
    send("them", "reply", true);
    send("them", "more", true);
    expect(appStore.getState().liveTranscript).toBe("You: after\nThem: reply more\n");
  });

  it("appends to the last non-blank line of a transcript with blank lines", async () => {
    await listening();
    send("you", "one", true);
    act(() => appStore.getState().setLiveTranscript("You: one\n\n  \n"));
    send("you", "two", true);
    expect(appStore.getState().liveTranscript).toBe("You: one two\n");
  });

  it("stops listening to transcripts when listening stops or the hook goes away", async () => {
    const view = await listening();
    await act(() => hook.stopListening());
    expect(appStore.getState().isListening).toBe(false);
    expect(fake().listenerCount("deepgram-transcript")).toBe(0);
    send("you", "lost", true);
    expect(appStore.getState().liveTranscript).toBe("");

    await act(() => hook.startListening());
    await waitFor(() => expect(fake().listenerCount("deepgram-transcript")).toBe(1));
    view.unmount();
    expect(fake().listenerCount("deepgram-transcript")).toBe(0);
  });
});

describe("starting and stopping", () => {
  it("invokes nothing unless ready", async () => {
    appStore.setState({ connectionState: "CONNECTING" });
    render(<Harness />);
    await act(() => hook.startListening());
    expect(fake().calls).toEqual([]);
    expect(consoleLines.texts("log")).toContain("[useLiveTranscription] Not online, cannot start");
  });

  it("sends one start for two quick calls and forgets the interim line", async () => {
    let release!: () => void;
    fake().on("start_deepgram_streaming", () => new Promise<null>((r) => (release = () => r(null))));
    appStore.setState({ interimText: "You: old" });
    render(<Harness />);
    let first!: Promise<void>;
    act(() => {
      first = hook.startListening();
    });
    await act(() => hook.startListening());
    expect(consoleLines.texts("log")).toContain("[useLiveTranscription] Already starting, skipping duplicate call");
    await waitFor(() => expect(names()).toEqual(["start_deepgram_streaming"]));
    await act(async () => {
      release();
      await first;
    });
    expect(appStore.getState().isListening).toBe(true);
    expect(appStore.getState().interimText).toBe("");
  });

  it("alerts on a failed start and may start again", async () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => undefined);
    fake().on("start_deepgram_streaming", () => {
      throw "Microphone not initialized";
    });
    render(<Harness />);
    await act(() => hook.startListening());
    expect(alert).toHaveBeenCalledWith("Failed to start transcription: Microphone not initialized");
    expect(appStore.getState().isListening).toBe(false);
    fake().on("start_deepgram_streaming", () => null);
    await act(() => hook.startListening());
    expect(appStore.getState().isListening).toBe(true);
  });

  it("stays listening when the stop fails", async () => {
    await listening();
    fake().on("stop_deepgram_streaming", () => {
      throw "busy";
    });
    await act(() => hook.stopListening());
    expect(appStore.getState().isListening).toBe(true);
    expect(consoleLines.texts("error")).toContain("[useLiveTranscription] Failed to stop Deepgram:");
  });

  it("stops the streaming when the screen goes away while listening, and starts after that stop", async () => {
    let finishStop!: () => void;
    fake().on("stop_deepgram_streaming", () => new Promise<null>((r) => (finishStop = () => r(null))));
    const view = await listening();
    view.unmount();
    expect(appStore.getState().isListening).toBe(false);
    expect(names()).toEqual(["start_deepgram_streaming", "stop_deepgram_streaming"]);

    render(<Harness />);
    let again!: Promise<void>;
    act(() => {
      again = hook.startListening();
    });
    await act(async () => undefined);
    expect(names()).toEqual(["start_deepgram_streaming", "stop_deepgram_streaming"]);
    await act(async () => {
      finishStop();
      await again;
    });
    expect(names()).toEqual(["start_deepgram_streaming", "stop_deepgram_streaming", "start_deepgram_streaming"]);
    expect(appStore.getState().isListening).toBe(true);

    // Leave no stop waiting for the next test.
    fake().on("stop_deepgram_streaming", () => null);
    await act(async () => cleanup());
  });
  it("stops the streaming that a start still on its way brings up after the screen went away", async () => {
    let finishStart!: () => void;
    fake().on("start_deepgram_streaming", () => new Promise<null>((r) => (finishStart = () => r(null))));
    const view = render(<Harness />);
    let starting!: Promise<void>;
    act(() => {
      starting = hook.startListening();
    });
    await act(async () => undefined);
    view.unmount();
    expect(names()).toEqual(["start_deepgram_streaming"]);
    await act(async () => {
      finishStart();
      await starting;
    });
    await waitFor(() => expect(names()).toEqual(["start_deepgram_streaming", "stop_deepgram_streaming"]));
    expect(appStore.getState().isListening).toBe(false);
    expect(fake().listenerCount("deepgram-transcript")).toBe(0);
  });

  it("keeps a start on its way when the screen comes back before it completes", async () => {
    let finishStart!: () => void;
    fake().on("start_deepgram_streaming", () => new Promise<null>((r) => (finishStart = () => r(null))));
    const first = render(<Harness />);
    let starting!: Promise<void>;
    act(() => {
      starting = hook.startListening();
    });
    await act(async () => undefined);
    first.unmount();
    render(<Harness />);
    // The screen's own start on return meets the one still running and sends nothing.
    await act(() => hook.startListening());
    await act(async () => {
      finishStart();
      await starting;
    });
    expect(names()).toEqual(["start_deepgram_streaming"]);
    expect(appStore.getState().isListening).toBe(true);
  });
});

// Under fake timers an awaited act would wait on a faked timer; the clock is moved instead.
async function startWithFakeTimers() {
  act(() => void hook.startListening());
  await act(() => vi.advanceTimersByTimeAsync(0));
  expect(appStore.getState().isListening).toBe(true);
}

describe("reply suggestions", () => {
  const LONG = "Them: could you tell me about your last project please?\n"; // over 50 characters

  it("fetches 5 s after a change with at least 50 characters, once per transcript", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-03-01T12:00:00Z"));
    fake().on("get_conversation_suggestions", () => ["Sure, it was a parser.", "Happy to."]);
    render(<Harness />);
    await startWithFakeTimers();
    const suggestionCalls = () => fake().calls.filter((c) => c.name === "get_conversation_suggestions");

    act(() => appStore.getState().setLiveTranscript("Them: short\n"));
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(suggestionCalls()).toEqual([]);

    act(() => {
      appStore.getState().setMeetingContext("job interview");
      appStore.getState().setLiveTranscript(LONG);
    });
    await act(() => vi.advanceTimersByTimeAsync(4_999));
    expect(suggestionCalls()).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(suggestionCalls()).toEqual([
      { name: "get_conversation_suggestions", args: { authToken: "tok", transcript: LONG, context: "job interview" } },
    ]);
    const at = Date.now();
    expect(appStore.getState().suggestions).toEqual([
      { id: `suggestion-${at}-0`, text: "Sure, it was a parser.", timestamp: new Date(at).toISOString() },
      { id: `suggestion-${at}-1`, text: "Happy to.", timestamp: new Date(at).toISOString() },
    ]);

    // The repeating timer finds the same transcript and does not ask again.
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(suggestionCalls()).toHaveLength(1);

    act(() => appStore.getState().setLiveTranscript(`${LONG}You: yes\n`));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(suggestionCalls()).toHaveLength(2);
  });

  it("tries the same transcript again after a failure, and not at all when not listening", async () => {
    vi.useFakeTimers();
    let fail = true;
    fake().on("get_conversation_suggestions", () => {
      if (fail) throw "Backend error";
      return ["ok"];
    });
    appStore.setState({ liveTranscript: LONG });
    render(<Harness />);
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(fake().calls).toEqual([]);

    await startWithFakeTimers();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(consoleLines.texts("error")).toContain("[useLiveTranscription] Failed to get suggestions:");
    expect(appStore.getState().suggestions).toEqual([]);
    fail = false;
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(appStore.getState().suggestions.map((s) => s.text)).toEqual(["ok"]);
    expect(fake().calls.filter((c) => c.name === "get_conversation_suggestions")).toHaveLength(2);
  });

  it("sends no new request while one is on its way", async () => {
    vi.useFakeTimers();
    const replies: ((texts: string[]) => void)[] = [];
    fake().on("get_conversation_suggestions", () => new Promise<string[]>((r) => replies.push(r)));
    render(<Harness />);
    await startWithFakeTimers();
    act(() => appStore.getState().setLiveTranscript(LONG));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(replies).toHaveLength(1);
    // More speech, and the repeating timer, while the first request hangs.
    act(() => appStore.getState().setLiveTranscript(`${LONG}You: sure\n`));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(replies).toHaveLength(1);

    await act(async () => replies[0]!(["First."]));
    expect(appStore.getState().suggestions.map((s) => s.text)).toEqual(["First."]);
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(replies).toHaveLength(2);
    expect(fake().calls.filter((c) => c.name === "get_conversation_suggestions").map((c) => c.args.transcript)).toEqual([
      LONG,
      `${LONG}You: sure\n`,
    ]);
    await act(async () => replies[1]!(["Second."])); // none left on its way for the next test
  });

  // The transcript changes at 5 s, when the first request goes out: the single timer then comes
  // at 10 s and the repeating one at 20 s, 35 s, 50 s, 65 s and 80 s.
  it.each<[string, number | undefined, number]>([
    ["the default limit of 60 s", undefined, 80_000],
    ["a limit shortened to 1 s", 1_000, 10_000],
  ])("asks again after an unanswered request waited longer than %s, and drops its late reply", async (_, limit, again) => {
    expect(SUGGESTION_WAIT_LIMIT_MS).toBe(60_000);
    if (limit !== undefined) setSuggestionWaitLimit(limit);
    vi.useFakeTimers();
    const replies: ((texts: string[]) => void)[] = [];
    fake().on("get_conversation_suggestions", () => new Promise<string[]>((r) => replies.push(r)));
    render(<Harness />);
    await startWithFakeTimers();
    act(() => appStore.getState().setLiveTranscript(LONG));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(replies).toHaveLength(1);
    act(() => appStore.getState().setLiveTranscript(`${LONG}You: sure\n`));
    await act(() => vi.advanceTimersByTimeAsync(again - 5_000 - 1));
    expect(replies).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(replies).toHaveLength(2);
    expect(consoleLines.texts("warn")).toContain("[useLiveTranscription] No suggestions after");

    await act(async () => replies[0]!(["Too late."]));
    expect(appStore.getState().suggestions).toEqual([]);
    await act(async () => replies[1]!(["In time."]));
    expect(appStore.getState().suggestions.map((s) => s.text)).toEqual(["In time."]);
    expect(fake().calls.filter((c) => c.name === "get_conversation_suggestions").map((c) => c.args.transcript)).toEqual([
      LONG,
      `${LONG}You: sure\n`,
    ]);
  });

  it.each<[string, () => Promise<void> | void]>([
    [
      "listening stopped",
      async () => {
        await hook.stopListening();
        act(() => void hook.startListening());
        await act(() => vi.advanceTimersByTimeAsync(0));
      },
    ],
    ["the transcript was cleared", () => hook.clearLiveTranscript()],
    ["the session was cleared", () => appStore.getState().clearSession()],
    ["the session ended", () => appStore.getState().endSessionWithSummary()],
    ["another session started", () => appStore.getState().startSession()],
  ])("lets go of an unanswered request when %s", async (_, change) => {
    vi.useFakeTimers();
    const replies: ((texts: string[]) => void)[] = [];
    fake()
      .on("get_conversation_suggestions", () => new Promise<string[]>((r) => replies.push(r)))
      .on("create_backend_session", () => backendSession("b2"));
    appStore.setState({ user: ALICE, session: { id: "s1", startedAt: "2026-03-01T12:00:00.000Z", messages: [] } });
    render(<Harness />);
    await startWithFakeTimers();
    act(() => appStore.getState().setLiveTranscript(LONG));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(replies).toHaveLength(1);

    await act(async () => change());
    expect(appStore.getState().isListening).toBe(true);
    const next = "You: a different conversation that is long enough\n";
    act(() => appStore.getState().setLiveTranscript(next));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    expect(replies).toHaveLength(2);

    await act(async () => replies[0]!(["Too late."]));
    expect(appStore.getState().suggestions).toEqual([]);
    await act(async () => replies[1]!(["Fresh."]));
    expect(appStore.getState().suggestions.map((s) => s.text)).toEqual(["Fresh."]);
  });

  it.each<[string, () => Promise<void> | void]>([
    ["listening stopped", () => hook.stopListening()],
    ["the transcript was cleared", () => hook.clearLiveTranscript()],
    [
      "the transcript was cleared and grew again",
      () => {
        hook.clearLiveTranscript();
        appStore.getState().setLiveTranscript("You: a different conversation that is long enough\n");
      },
    ],
  ])("drops a reply that arrives after %s", async (_, change) => {
    vi.useFakeTimers();
    let reply!: (texts: string[]) => void;
    fake().on("get_conversation_suggestions", () => new Promise<string[]>((r) => (reply = r)));
    render(<Harness />);
    await startWithFakeTimers();
    act(() => appStore.getState().setLiveTranscript(LONG));
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    await act(async () => change());
    await act(async () => reply(["Too late."]));
    expect(appStore.getState().suggestions).toEqual([]);
  });
});
