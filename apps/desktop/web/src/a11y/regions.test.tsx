import Button from "@mui/material/Button";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Page } from "../root";
import { appStore, DEFAULT_SETTINGS, resetAppStore } from "../store/appStore";
import type { AppStoreState as AppState } from "../store/state";
import { captureConsole } from "../test/console";
import { resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";
import { renderThemed } from "../test/render";

vi.mock("../bridge", () => import("../test/fakeBridge"));

beforeEach(() => {
  resetFake()
    .on("get_settings", () => DEFAULT_SETTINGS)
    .on("init_screen_capture", () => null)
    .on("start_periodic_capture", () => null)
    .on("check_connectivity", () => true)
    .on("get_current_user", () => ALICE)
    .on("check_token_needs_refresh", () => false)
    .on("get_session_history", () => ({ sessions: [] }))
    .on("start_deepgram_streaming", () => null)
    .on("stop_deepgram_streaming", () => null)
    .on("plugin:window|outer_size", () => ({ width: 900, height: 520 }))
    .on("plugin:window|outer_position", () => ({ x: 100, y: 80 }))
    .on("plugin:window|scale_factor", () => 1)
    .on("plugin:window|set_size", () => null)
    .on("plugin:window|set_position", () => null);
  resetAppStore();
  captureConsole();
});
afterEach(cleanup);

const ready = { user: ALICE, connectionState: "ONLINE_READY", isAuthChecking: false } as const;
const live = { id: "live", startedAt: new Date().toISOString(), messages: [] } as AppState["session"];

async function showPage(state: Partial<AppState>) {
  render(<Page />);
  await waitFor(() => expect(document.querySelector("[data-screen=meeting]")).not.toBeNull());
  await act(async () => appStore.setState(state));
}

describe("the scrolling regions", () => {
  it.each([
    { name: "Answers", state: { ...ready, session: live, currentView: "chat" as const } },
    { name: "Transcript", state: { ...ready, session: live, currentView: "chat" as const, liveTranscript: "You: hello\n" } },
    {
      name: "Session notes",
      state: { ...ready, currentView: "session-detail" as const, selectedSession: backendSession("s1", { summary: "- a\n- b" }) },
    },
  ])("$name takes the focus from the keyboard and has its name", async ({ name, state }) => {
    await showPage(state);
    const region = await screen.findByRole("region", { name });
    expect(region.tabIndex).toBe(0);
    region.focus();
    expect(document.activeElement).toBe(region);
  });
});

describe("the saving overlay", () => {
  it("makes everything it covers inert while it shows, and only that", async () => {
    await showPage({ ...ready, session: live, currentView: "chat" });
    const header = screen.getByTestId("header-bar");
    expect(header.hasAttribute("inert")).toBe(false);
    const inertBefore = [...document.querySelectorAll("[inert]")];

    await act(async () => appStore.setState({ isEndingSession: true }));
    const overlay = screen.getByTestId("ending-overlay");
    expect(header.hasAttribute("inert")).toBe(true);
    expect(screen.getByRole("button", { name: "End Session & Go Back", hidden: true }).closest("[inert]")).not.toBeNull();
    expect(overlay.closest("[inert]")).toBeNull();
    expect(document.activeElement).toBe(overlay);
    expect(screen.getByRole("dialog", { name: "Saving session and generating notes..." })).toBe(overlay);

    await act(async () => appStore.setState({ isEndingSession: false }));
    expect(header.hasAttribute("inert")).toBe(false);
    expect([...document.querySelectorAll("[inert]")]).toEqual(inertBefore);
  });
});

describe("the header's tooltips", () => {
  it("the Collapse tooltip does not stay after Expand under a pointer that did not move", async () => {
    await showPage({ ...ready, isCollapsed: true });
    const button = screen.getByRole("button", { name: "Expand" });
    fireEvent.mouseOver(button);
    expect(await screen.findByRole("tooltip")).toHaveProperty("textContent", "Expand");
    fireEvent.click(button);
    await waitFor(() => expect(appStore.getState().isCollapsed).toBe(false));
    expect(screen.getByRole("button", { name: "Collapse" })).toBe(button);
    await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
    // It shows again when the pointer comes back.
    fireEvent.mouseLeave(button);
    fireEvent.mouseOver(button);
    expect(await screen.findByRole("tooltip")).toHaveProperty("textContent", "Collapse");
  });

  it("a tooltip closes when the window changes size", async () => {
    await showPage({ ...ready });
    fireEvent.mouseOver(screen.getByRole("button", { name: "Settings" }));
    await screen.findByRole("tooltip");
    act(() => void window.dispatchEvent(new Event("resize")));
    await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
  });
});

describe("the keyboard's focus ring", () => {
  it("rings a control in the primary colour when the keyboard focuses it, and not when the pointer does", () => {
    renderThemed(<Button>Save</Button>);
    const button = screen.getByRole("button");
    fireEvent.mouseDown(button);
    button.focus();
    expect(button.className).not.toContain("Mui-focusVisible");
    expect(getComputedStyle(button).outline).not.toContain("solid");
    button.blur();
    act(() => {
      fireEvent.keyDown(document.body, { key: "Tab" });
      button.focus();
    });
    expect(button.className).toContain("Mui-focusVisible");
    expect(getComputedStyle(button).outline).toBe("2px solid #7F56D9");
  });
});
