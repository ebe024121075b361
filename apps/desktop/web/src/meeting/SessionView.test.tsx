import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAnswerEvents } from "../answers/useAnswerEvents";
import { appStore, resetAppStore, type AppStoreState } from "../store/appStore";
import type { ChatMessage } from "../store/types";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE } from "../test/records";
import { renderThemed } from "../test/render";
import { SessionView } from "./SessionView";

vi.mock("../bridge", () => import("../test/fakeBridge"));

function Page() {
  useAnswerEvents();
  return <SessionView />;
}

beforeEach(() => {
  resetFake()
    .on("start_deepgram_streaming", () => null)
    .on("stop_deepgram_streaming", () => null)
    .on("get_session_history", () => ({ sessions: [] }))
    .on("ask_question_streaming", () => null)
    .on("trigger_screen_assist", () => null);
  resetAppStore();
  captureConsole();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const TRANSCRIPT = "Them: So what brings you here today?\nYou: The role\n";

async function shown(state: Partial<AppStoreState> = {}) {
  appStore.setState({
    user: ALICE,
    connectionState: "ONLINE_READY",
    currentView: "chat",
    session: { id: "s", startedAt: new Date().toISOString(), messages: [] },
    ...state,
  });
  const view = renderThemed(<Page />);
  await waitFor(() => expect(fake().listenerCount("llm-done")).toBe(1));
  await waitFor(() => expect(fake().listenerCount("toggle-transcript")).toBe(1));
  return view;
}

const messages = () => appStore.getState().session!.messages;
const strip = (list: ChatMessage[]) => list.map(({ role, type, content, isStreaming }) => ({ role, type, content, isStreaming }));
const calls = (name: string) => fake().calls.filter((c) => c.name === name);
const button = (name: string) => screen.getByRole("button", { name: new RegExp(name) });
const drawer = () => screen.getByTestId("transcript-drawer");

describe("listening with the session", () => {
  it("starts listening and opens the drawer for an active session on the chat view", async () => {
    await shown();
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    expect(calls("start_deepgram_streaming")).toHaveLength(1);
    expect(drawer().getAttribute("data-open")).toBe("true");
    expect(screen.getByText("Listening...")).toBeTruthy();
    expect(screen.getByText('Press "What to say?" for suggestions')).toBeTruthy();
  });

  it("shows the history instead, and does not listen, on the home view", async () => {
    await shown({ currentView: "home" });
    await waitFor(() => expect(screen.getByTestId("active-session-card")).toBeTruthy());
    expect(calls("start_deepgram_streaming")).toEqual([]);
  });

  it("starts again after a pause when a message is added", async () => {
    await shown();
    await waitFor(() => expect(button("Pause")).toBeTruthy());
    fireEvent.click(button("Pause"));
    await waitFor(() => expect(button("Resume")).toBeTruthy());
    expect(appStore.getState().isListening).toBe(false);
    act(() => void appStore.getState().addMessage({ role: "assistant", type: "text", content: "hi" }));
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    expect(calls("start_deepgram_streaming")).toHaveLength(2);
  });

  it("ends the session from the back arrow", async () => {
    await shown();
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "End Session & Go Back" }));
    await waitFor(() => expect(appStore.getState().session!.endedAt).toEqual(expect.any(String)));
    expect(calls("stop_deepgram_streaming")).toHaveLength(1);
    expect(appStore.getState().currentView).toBe("home");
  });
});

describe("the toolbar", () => {
  it("writes the meeting type in 12-pixel text", async () => {
    await shown({ meetingContext: "sales call" });
    const select = screen.getByRole("combobox");
    expect(select.textContent).toBe("Sales Call");
    expect(getComputedStyle(select).fontSize).toBe("12px");
  });
});

describe("the transcript drawer", () => {
  it("labels the lines and the interim line, toggles on the event and clears", async () => {
    await shown({ liveTranscript: "You: hello\nThem:   there\nnoise\nYou:   \n" });
    // Starting to listen empties the interim line, so it comes afterwards.
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    act(() => appStore.getState().setInterimText("You: typing"));
    const lines = within(drawer()).getAllByText((_, el) => el?.hasAttribute("data-transcript-line") ?? false);
    expect(lines.map((l) => l.textContent)).toEqual(["Youhello", "Themthere", "Themnoise", "Youtyping"]);
    expect(lines.map((l) => l.getAttribute("data-transcript-line"))).toEqual(["final", "final", "final", "interim"]);

    expect(drawer().hasAttribute("inert")).toBe(false);
    act(() => fake().emit("toggle-transcript", null));
    expect(drawer().getAttribute("data-open")).toBe("false");
    // Nothing in the closed drawer takes the keyboard.
    expect(drawer().hasAttribute("inert")).toBe(true);
    expect(screen.getByTestId("transcript-dot")).toBeTruthy();
    act(() => fake().emit("toggle-transcript", null));
    expect(drawer().getAttribute("data-open")).toBe("true");

    fireEvent.click(within(drawer()).getByRole("button", { name: /Clear/ }));
    expect(appStore.getState().liveTranscript).toBe("");
    expect(appStore.getState().interimText).toBe("");
    expect(within(drawer()).getByText("No transcript yet.")).toBeTruthy();
  });
  it("draws each kind of line in its own label colour, the interim line in muted italics", async () => {
    await shown({ liveTranscript: "You: hello\nThem: there\nnoise\n" });
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    act(() => appStore.getState().setInterimText("You: typing"));
    const rows = Array.from(drawer().querySelectorAll("[data-transcript-line]"));
    const looks = rows.map((row) => {
      const [label, text] = [row.children[0]!, row.children[1]!].map((e) => getComputedStyle(e)) as [CSSStyleDeclaration, CSSStyleDeclaration];
      const line = getComputedStyle(row);
      return [line.fontSize, line.lineHeight, line.marginBottom, label.fontSize, label.fontWeight, label.marginRight,
        label.color, text.color, text.fontStyle];
    });
    const [primary, secondary] = ["rgb(127, 86, 217)", "rgb(167, 139, 250)"];
    const white = (alpha: number) => `rgba(255, 255, 255, ${alpha})`;
    const shared = ["13px", "1.5", "8px", "11px", "700", "6px"];
    expect(looks).toEqual([
      [...shared, primary, white(0.95), "normal"],
      [...shared, secondary, white(0.95), "normal"],
      [...shared, white(0.35), white(0.95), "normal"],
      [...shared, primary, white(0.6), "italic"],
    ]);
  });

  it("keeps the drawn lines while interims come and goes on with a new line after them", async () => {
    await shown({ liveTranscript: "You: hello\nThem: there\n" });
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    const finals = () => Array.from(drawer().querySelectorAll("[data-transcript-line=final]"));
    const before = finals();
    for (const text of ["Them: so", "Them: so what", "You: well"]) act(() => appStore.getState().setInterimText(text));
    expect(drawer().querySelector("[data-transcript-line=interim]")!.textContent).toBe("Youwell");
    expect(finals()).toEqual(before);
    act(() => appStore.getState().setLiveTranscript("You: hello\nThem: there\nYou: well then\n"));
    act(() => appStore.getState().setInterimText(""));
    const after = finals();
    expect(after.slice(0, 2)).toEqual(before);
    expect(after.map((l) => l.textContent)).toEqual(["Youhello", "Themthere", "Youwell then"]);
    expect(drawer().querySelector("[data-transcript-line=interim]")).toBeNull();
  });
});

// The longest string that any string method or regular expression reads while `run` runs.
function longestStringRead(run: () => void): number {
  let longest = 0;
  const note = (value: unknown) => {
    if (typeof value === "string") longest = Math.max(longest, value.length);
  };
  const proto = String.prototype as unknown as Record<string, (...args: unknown[]) => unknown>;
  const saved: [string, (...args: unknown[]) => unknown][] = [];
  for (const name of Object.getOwnPropertyNames(String.prototype)) {
    const original = proto[name];
    if (name === "constructor" || typeof original !== "function") continue;
    saved.push([name, original]);
    proto[name] = function (this: unknown, ...args: unknown[]) {
      note(this);
      return original.apply(this, args);
    };
  }
  const exec = RegExp.prototype.exec;
  RegExp.prototype.exec = function (this: RegExp, input: string) {
    note(input);
    return exec.call(this, input);
  };
  try {
    run();
  } finally {
    for (const [name, original] of saved) proto[name] = original;
    RegExp.prototype.exec = exec;
  }
  return longest;
}

describe("a long meeting", () => {
  it("adds a final result to the transcript and the drawer without reading the whole transcript", async () => {
    const said = Array.from({ length: 2400 }, (_, i) => `${i % 2 ? "Them" : "You"}: line ${i} of a long meeting, said as it went on.\n`);
    const transcript = said.join("");
    await shown({ liveTranscript: transcript });
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    const final = (speaker: string, text: string) =>
      act(() => fake().emit("deepgram-transcript", { speaker, text, is_final: true, confidence: 0.9 }));
    // The first result after the transcript was set whole reads it once.
    final("you", "a first word");
    const longest = longestStringRead(() => {
      final("them", "a new line");
      final("them", "and more of it");
      final("you", "then the other speaker");
    });
    // Other strings are read (the styles, a few kilobytes); none as long as a tenth of it.
    expect(longest).toBeLessThan(transcript.length / 10);
    expect(appStore.getState().liveTranscript).toBe(
      `${transcript}You: a first word\nThem: a new line and more of it\nYou: then the other speaker\n`,
    );
    const finals = drawer().querySelectorAll("[data-transcript-line=final]");
    expect(Array.from(finals).slice(-3).map((row) => row.textContent)).toEqual([
      "Youa first word",
      "Thema new line and more of it",
      "Youthen the other speaker",
    ]);
  });
});

describe("the drawer following the conversation", () => {
  afterEach(() => {
    delete (Element.prototype as { scrollTo?: unknown }).scrollTo;
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it("scrolls itself, and nothing around it, to its end for each interim result and each new final line", async () => {
    const scrolled: { target: Element; options: ScrollToOptions }[] = [];
    Element.prototype.scrollTo = function (this: Element, options?: ScrollToOptions | number) {
      scrolled.push({ target: this, options: options as ScrollToOptions });
    } as Element["scrollTo"];
    // Bringing an element into view scrolls every box around it, the collapsed page's included.
    const intoView: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      intoView.push(this);
    } as Element["scrollIntoView"];
    await shown({ liveTranscript: "You: hello\n" });
    await waitFor(() => expect(appStore.getState().isListening).toBe(true));
    const body = screen.getByTestId("transcript-body");
    const toEnd = () => scrolled.filter((s) => s.target === body).length;
    const start = toEnd();
    act(() => appStore.getState().setInterimText("Them: so"));
    expect(toEnd()).toBe(start + 1);
    act(() => appStore.getState().setInterimText("Them: so what"));
    expect(toEnd()).toBe(start + 2);
    act(() => appStore.getState().setLiveTranscript("You: hello\nThem: so what now\n"));
    expect(toEnd()).toBeGreaterThan(start + 2);
    expect(scrolled.every((s) => s.options.behavior === "smooth" && s.options.top === s.target.scrollHeight)).toBe(true);
    expect(intoView).toEqual([]);
    expect(body.lastElementChild!.previousElementSibling!.textContent).toBe("Themso what");
  });
});

describe("What to Say", () => {
  it.each([
    ["19", "You: nineteen char\n", false],
    ["20", "You: twenty chars!\n\n", true],
  ])("with a transcript of %s characters asks for more or sends", async (_, transcript, sends) => {
    await shown({ liveTranscript: transcript });
    fireEvent.click(button("What to Say"));
    if (sends) {
      expect(calls("ask_question_streaming")).toHaveLength(1);
      expect(appStore.getState().isStreaming).toBe(true);
      return;
    }
    expect(strip(messages())).toEqual([
      {
        role: "assistant",
        type: "text",
        content:
          "I need to hear more of the conversation first. Enable listening and wait for some transcript to accumulate.",
        isStreaming: undefined,
      },
    ]);
    expect(calls("ask_question_streaming")).toEqual([]);
    expect(appStore.getState().isStreaming).toBe(false);
  });

  it("sends the query with the meeting type and the history from before it, then streams the answer", async () => {
    await shown({
      liveTranscript: TRANSCRIPT,
      meetingContext: "sales call",
      session: {
        id: "s",
        startedAt: new Date().toISOString(),
        messages: [{ id: "m0", timestamp: "t", role: "assistant", type: "text", content: "Earlier answer" }],
      },
    });
    fireEvent.click(button("What to Say"));
    expect(calls("ask_question_streaming").map((c) => c.args)).toEqual([
      {
        query:
          "I'm in a live conversation and need help responding.\n\n" +
          "FULL CONVERSATION:\n" +
          "Them: So what brings you here today?\nYou: The role\n\n\n" +
          'THEY JUST SAID/ASKED: "So what brings you here today?"\n' +
          "\nCONTEXT: This is a sales call.\n\n" +
          "IMPORTANT: Give me the EXACT words I should say to respond to what THEY just said.\n" +
          "- If they asked a question, ANSWER their question directly\n" +
          "- If they made a statement, respond appropriately to their point\n" +
          "- Do NOT give options or bullet points\n" +
          "- Do NOT explain what you're doing\n" +
          "- Just give me the words to say out loud\n" +
          "- Keep it natural and conversational (1-3 sentences)\n\n" +
          "What I should say:",
        summary: null,
        transcript: TRANSCRIPT,
        conversationHistory: [{ role: "assistant", content: "Earlier answer", hasScreenshot: false }],
      },
    ]);
    expect(strip(messages()).slice(1)).toEqual([
      { role: "user", type: "suggestion", content: "What should I say?", isStreaming: undefined },
      { role: "assistant", type: "suggestion", content: "", isStreaming: true },
    ]);
    const answerId = messages()[2]!.id;
    expect(appStore.getState().streamingMessageId).toBe(answerId);
    expect(button("Read my screen").hasAttribute("disabled")).toBe(true);
    expect((screen.getByRole("textbox", { name: "Question" }) as HTMLInputElement).placeholder).toBe("Processing...");

    act(() => fake().emit("llm-chunk", "Say **this**"));
    act(() => fake().emit("llm-chunk", " now."));
    expect(messages()[2]!.content).toBe("Say **this** now.");
    expect(document.querySelector(`[data-message-id="${answerId}"] strong`)?.textContent).toBe("this");
    expect(document.querySelector("[data-streaming-cursor]")).not.toBeNull();

    act(() => fake().emit("llm-done", null));
    expect(messages()[2]!.isStreaming).toBe(false);
    expect(appStore.getState().isStreaming).toBe(false);
    expect(button("Read my screen").hasAttribute("disabled")).toBe(false);
    expect(button("What to Say").hasAttribute("disabled")).toBe(false);
    expect(document.querySelector("[data-streaming-cursor]")).toBeNull();
  });

  it("runs from the shortcut event after its wait, but not while an answer streams", async () => {
    await shown({ liveTranscript: TRANSCRIPT });
    vi.useFakeTimers();
    act(() => appStore.getState().setStreaming(true, null));
    act(() => fake().emit("suggest-response-triggered", null));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(calls("ask_question_streaming")).toEqual([]);

    act(() => appStore.getState().setStreaming(false));
    act(() => fake().emit("suggest-response-triggered", null));
    await act(() => vi.advanceTimersByTimeAsync(49));
    expect(calls("ask_question_streaming")).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(calls("ask_question_streaming")).toHaveLength(1);
  });

  it("turns the answer into an error when the command fails, and is no longer busy", async () => {
    fake().on("ask_question_streaming", () => {
      throw "Cannot ask question: not online and ready";
    });
    await shown({ liveTranscript: TRANSCRIPT });
    fireEvent.click(button("What to Say"));
    await waitFor(() => expect(messages()[1]!.type).toBe("error"));
    expect(strip(messages())[1]!).toEqual({
      role: "assistant",
      type: "error",
      content: "Error: Cannot ask question: not online and ready",
      isStreaming: false,
    });
    expect(button("What to Say").hasAttribute("disabled")).toBe(false);
  });
});

describe("the answer events", () => {
  it("end the busy state without a streaming message", async () => {
    await shown();
    act(() => appStore.setState({ isStreaming: true, streamingMessageId: null }));
    act(() => fake().emit("llm-chunk", "stray"));
    act(() => fake().emit("llm-done", null));
    expect(appStore.getState().isStreaming).toBe(false);
    expect(messages()).toEqual([]);

    act(() => appStore.setState({ isStreaming: true, streamingMessageId: null }));
    act(() => fake().emit("llm-error", "broken"));
    expect(appStore.getState().isStreaming).toBe(false);
  });

  it("turn the streaming message into an error on llm-error", async () => {
    await shown();
    let id = "";
    act(() => {
      id = appStore.getState().addMessage({ role: "assistant", type: "screen-assist", content: "", isStreaming: true });
      appStore.getState().setStreaming(true, id);
    });
    act(() => fake().emit("llm-chunk", "partial"));
    act(() => fake().emit("llm-error", "Backend error 500: boom"));
    expect(strip(messages())).toEqual([
      { role: "assistant", type: "error", content: "Error: Backend error 500: boom", isStreaming: false },
    ]);
    expect(appStore.getState()).toMatchObject({ isStreaming: false, streamingMessageId: null });
  });
});

describe("asking", () => {
  it("sends a typed question with the transcript and the history, and clears the field", async () => {
    await shown({ liveTranscript: "" });
    const field = screen.getByRole("textbox", { name: "Question" }) as HTMLInputElement;
    expect(field.hasAttribute("data-question-field")).toBe(true);
    expect(button("Send").hasAttribute("disabled")).toBe(true);
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.submit(field.closest("form")!);
    expect(calls("ask_question_streaming")).toEqual([]);

    fireEvent.change(field, { target: { value: "  What is the price?  " } });
    fireEvent.submit(field.closest("form")!);
    expect(field.value).toBe("");
    expect(calls("ask_question_streaming").map((c) => c.args)).toEqual([
      { query: "What is the price?", summary: null, transcript: null, conversationHistory: [] },
    ]);
    expect(strip(messages())).toEqual([
      { role: "user", type: "text", content: "What is the price?", isStreaming: undefined },
      { role: "assistant", type: "text", content: "", isStreaming: true },
    ]);
  });

  it("runs screen assist from the shortcut event, not while an answer streams", async () => {
    await shown();
    vi.useFakeTimers();
    act(() => appStore.getState().setStreaming(true, "other"));
    act(() => fake().emit("screen-assist-triggered", null));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(messages()).toEqual([]);

    act(() => appStore.getState().setStreaming(false));
    act(() => fake().emit("screen-assist-triggered", null));
    await act(() => vi.advanceTimersByTimeAsync(49));
    expect(calls("trigger_screen_assist")).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(calls("trigger_screen_assist")).toHaveLength(1);
    expect(calls("trigger_screen_assist")[0]!.args).toEqual({ conversationHistory: [] });
    expect(messages().map((m) => [m.role, m.type, m.content, m.hasScreenshot])).toEqual([
      ["user", "screen-assist", "What's on my screen? Help me.", true],
      ["assistant", "screen-assist", "", true],
    ]);
  });

  it("shows Ctrl in the hints on a platform that is not a Mac", async () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    await shown();
    expect(button("Read my screen").textContent).toContain("Ctrl+Enter");
    expect(button("What to Say").textContent).toContain("Ctrl+S");
  });
});
