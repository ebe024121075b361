import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Page } from "../root";
import { appStore, DEFAULT_SETTINGS, resetAppStore } from "../store/appStore";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let stored = [backendSession("s1", { title: "Weekly sync" }), backendSession("s2", { title: "Pricing" })];
let finishSummary!: () => void;

beforeEach(() => {
  stored = [backendSession("s1", { title: "Weekly sync" }), backendSession("s2", { title: "Pricing" })];
  resetFake()
    .on("get_settings", () => DEFAULT_SETTINGS)
    .on("init_screen_capture", () => null)
    .on("start_periodic_capture", () => null)
    .on("check_connectivity", () => true)
    .on("get_current_user", () => null)
    .on("check_token_needs_refresh", () => false)
    .on("get_google_auth_url", () => ({ url: "http://127.0.0.1:9/auth", state: "s" }))
    .on("plugin:opener|open_url", () => null)
    .on("google_auth_callback", () => ALICE)
    .on("get_session_history", () => ({ sessions: stored }))
    .on("delete_session", ({ sessionId }) => {
      stored = stored.filter((s) => s.id !== sessionId);
      return null;
    })
    .on("create_backend_session", () => backendSession("b1"))
    .on("start_deepgram_streaming", () => null)
    .on("stop_deepgram_streaming", () => null)
    .on("end_session_with_summary", () => new Promise((resolve) => (finishSummary = () => resolve({ title: "Call", summary: "Notes" }))))
    .on("sign_out", () => null);
  resetAppStore();
  captureConsole();
});
afterEach(cleanup);

/** Where the focus is, by the element's name or text; fails when it is on the body. */
function focused(): HTMLElement {
  const active = document.activeElement as HTMLElement | null;
  expect(active, "the focused element").not.toBeNull();
  expect(active, "the focus fell to the body").not.toBe(document.body);
  return active!;
}

const named = (element: HTMLElement) => element.getAttribute("aria-label") ?? element.textContent;

describe("the focus follows the screen", () => {
  it("lands on the new screen's first control, or its landing text, after each step of a journey", async () => {
    render(<Page />);

    // Signing in with a pasted code.
    fireEvent.click(await screen.findByRole("button", { name: /Sign in with Google/ }));
    const field = await screen.findByPlaceholderText("Paste authorization code");
    await waitFor(() => expect(focused()).toBe(field));
    fireEvent.change(field, { target: { value: "code" } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await screen.findByText("Weekly sync");
    await waitFor(() => expect(focused().textContent).toContain("Weekly sync"));

    // A session's detail, and Back.
    fireEvent.click(focused());
    await screen.findByTestId("detail-title");
    await waitFor(() => expect(named(focused())).toBe("Back"));
    fireEvent.click(focused());
    await waitFor(() => expect(focused().textContent).toContain("Weekly sync"));

    // Deleting the first session: the focus goes to the row that is left.
    fireEvent.click(screen.getAllByRole("button", { name: "Delete" })[0]!);
    fireEvent.click(await screen.findByRole("button", { name: "Delete", hidden: false }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(focused().textContent).toContain("Pricing"));

    // The settings, opened from the header and closed again.
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await waitFor(() => expect(named(focused())).toBe("Close settings"));
    fireEvent.click(focused());
    await waitFor(() => expect(focused().textContent).toContain("Pricing"));

    // A session, ended from the meeting screen: the overlay holds the focus while the notes are
    // written, the history takes it afterwards.
    await act(() => appStore.getState().startSession());
    await waitFor(() => expect(named(focused())).toBe("Question"));
    fireEvent.click(screen.getByRole("button", { name: "End Session & Go Back" }));
    const overlay = await screen.findByTestId("ending-overlay");
    await waitFor(() => expect(focused()).toBe(overlay));
    await act(async () => finishSummary());
    await waitFor(() => expect(screen.queryByTestId("ending-overlay")).toBeNull());
    await waitFor(() => expect(focused().closest("[data-testid=session-history]")).not.toBeNull());

    // Signing out from the settings.
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    await waitFor(() => expect(named(focused())).toBe("Close settings"));
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(focused().textContent).toContain("Sign in with Google"));
    // A long journey: on a loaded machine it can take a few times its usual seconds.
  }, 120_000);

  it("lands on the empty history's message when there is no control to take it", async () => {
    stored = [];
    fake().on("get_current_user", () => ALICE);
    render(<Page />);
    await waitFor(() => expect(focused().textContent).toBe("No sessions yet"));
  });
});
