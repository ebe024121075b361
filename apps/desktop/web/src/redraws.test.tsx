import { act, cleanup, waitFor } from "@testing-library/react";
import { forwardRef, type ComponentProps } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionView } from "./meeting/SessionView";
import { HeaderBar } from "./shell/HeaderBar";
import { appStore, resetAppStore } from "./store/appStore";
import { captureConsole } from "./test/console";
import { fake, resetFake } from "./test/fakeBridge";
import { ALICE } from "./test/records";
import { renderThemed } from "./test/render";

vi.mock("./bridge", () => import("./test/fakeBridge"));

// How often each labelled button of the screens is drawn: a button stands for the screen or bar
// around it, which draws it whenever it is drawn itself.
const drawn = new Map<string, number>();
vi.mock("@mui/material/IconButton", async (importOriginal) => {
  const Real = (await importOriginal<typeof import("@mui/material/IconButton")>()).default;
  const Counted = forwardRef<HTMLButtonElement, ComponentProps<typeof Real>>(function Counted(props, ref) {
    const label = props["aria-label"];
    if (typeof label === "string") drawn.set(label, (drawn.get(label) ?? 0) + 1);
    return <Real ref={ref} {...props} />;
  });
  return { default: Counted };
});

beforeEach(() => {
  resetFake()
    .on("start_deepgram_streaming", () => null)
    .on("stop_deepgram_streaming", () => null)
    .on("get_session_history", () => ({ sessions: [] }));
  resetAppStore();
  captureConsole();
  drawn.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const session = (startedAt: string) => ({ id: "s", startedAt, messages: [] });

describe("what a change draws again", () => {
  it("a new second of the session draws the clock, not the header bar", () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2026-01-01T10:00:00Z"));
    appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", session: session("2026-01-01T09:59:00Z") });
    const view = renderThemed(<HeaderBar />);
    const before = drawn.get("Settings");
    act(() => vi.advanceTimersByTime(5000));
    expect(view.getByTestId("status-caption").textContent).toBe("Session 01:05");
    expect(drawn.get("Settings")).toBe(before);
  });

  it("final and interim results draw the drawer's lines, not the meeting screen", async () => {
    appStore.setState({
      user: ALICE,
      connectionState: "ONLINE_READY",
      currentView: "chat",
      session: session(new Date().toISOString()),
      liveTranscript: "You: hello\n",
    });
    const view = renderThemed(<SessionView />);
    await waitFor(() => expect(fake().listenerCount("deepgram-transcript")).toBe(1));
    const before = drawn.get("Close transcript");
    const send = (speaker: string, text: string, is_final: boolean) =>
      act(() => fake().emit("deepgram-transcript", { speaker, text, is_final, confidence: 0.9 }));
    send("them", "so", false);
    send("them", "so what now", true);
    send("you", "well", true);
    send("you", "then", true);
    const rows = Array.from(view.getByTestId("transcript-body").querySelectorAll("[data-transcript-line=final]"));
    expect(rows.map((row) => row.textContent)).toEqual(["Youhello", "Themso what now", "Youwell then"]);
    expect(drawn.get("Close transcript")).toBe(before);
  });
});
