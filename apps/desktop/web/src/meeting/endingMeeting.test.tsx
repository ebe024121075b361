import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useAnswerEvents } from "../answers/useAnswerEvents";
import { HeaderBar } from "../shell/HeaderBar";
import { useKeyboardShortcuts } from "../shell/useKeyboardShortcuts";
import { appStore, resetAppStore } from "../store/appStore";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE } from "../test/records";
import { renderThemed } from "../test/render";
import { SessionView } from "./SessionView";

vi.mock("../bridge", () => import("../test/fakeBridge"));

// The header bar, the in-page keys and the meeting screen, as the root puts them together.
function Page() {
  useAnswerEvents();
  useKeyboardShortcuts();
  return (
    <>
      <HeaderBar />
      <SessionView />
    </>
  );
}

let finishSummary!: () => void;

beforeEach(() => {
  resetFake()
    .on("start_deepgram_streaming", () => null)
    .on("stop_deepgram_streaming", () => null)
    .on("get_session_history", () => ({ sessions: [] }))
    .on("ask_question_streaming", () => null)
    .on("trigger_screen_assist", () => null)
    .on(
      "end_session_with_summary",
      () => new Promise((resolve) => (finishSummary = () => resolve({ title: "Call", summary: "Notes" }))),
    );
  resetAppStore();
  captureConsole();
});
afterEach(cleanup);

const count = (name: string) => fake().calls.filter((c) => c.name === name).length;

async function listeningWithAnAnswerStreaming() {
  appStore.setState({
    user: ALICE,
    connectionState: "ONLINE_READY",
    currentView: "chat",
    backendSessionId: "b1",
    session: { id: "s", startedAt: new Date().toISOString(), messages: [] },
  });
  renderThemed(<Page />);
  await waitFor(() => expect(appStore.getState().isListening).toBe(true));
  await waitFor(() => expect(fake().listenerCount("llm-chunk")).toBe(1));
  const field = screen.getByRole("textbox", { name: "Question" });
  fireEvent.change(field, { target: { value: "What is the price?" } });
  fireEvent.submit(field.closest("form")!);
  act(() => fake().emit("llm-chunk", "It costs"));
  expect(appStore.getState().isStreaming).toBe(true);
}

describe("ending a meeting while an answer still streams", () => {
  it.each<[string, () => void]>([
    ["the header's stop button", () => fireEvent.click(screen.getByRole("button", { name: "End Session" }))],
    ["Mod+Shift+E", () => fireEvent.keyDown(window, { key: "E", ctrlKey: true, shiftKey: true })],
  ])("%s stops listening for good", async (_, end) => {
    await listeningWithAnAnswerStreaming();
    end();
    await waitFor(() => expect(count("end_session_with_summary")).toBe(1));
    expect(appStore.getState().isListening).toBe(false);
    expect(screen.getByText("Saving session and generating notes...")).toBeTruthy();

    // The answer goes on arriving while the notes are written; each piece changes the session.
    for (const piece of [" forty", " euros."]) {
      act(() => fake().emit("llm-chunk", piece));
      await act(async () => undefined);
    }
    act(() => fake().emit("screen-assist-triggered", null));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(count("start_deepgram_streaming")).toBe(1);
    expect(appStore.getState().isListening).toBe(false);

    await act(async () => finishSummary());
    await waitFor(() => expect(appStore.getState().currentView).toBe("home"));
    expect(appStore.getState().session!.endedAt).toEqual(expect.any(String));
    expect(count("start_deepgram_streaming")).toBe(1);
    expect(count("stop_deepgram_streaming")).toBe(1);
    expect(appStore.getState().isListening).toBe(false);
  });
});
