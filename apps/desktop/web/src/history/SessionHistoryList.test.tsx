import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, resetAppStore, type AppStoreState } from "../store/appStore";
import type { BackendSession } from "../store/types";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE, backendSession } from "../test/records";
import { renderThemed } from "../test/render";
import { SessionDetail } from "./SessionDetail";
import { SessionHistoryList } from "./SessionHistoryList";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let consoleLines: ReturnType<typeof captureConsole>;
let stored: BackendSession[];

beforeEach(() => {
  stored = [
    backendSession("a", { title: "Budget review", durationSecs: 3725 }),
    backendSession("b", { title: null, durationSecs: 60 }),
  ];
  resetFake()
    .on("get_session_history", () => ({ sessions: stored }))
    .on("rename_session", (args) => backendSession(String(args.sessionId), { title: String(args.title) }))
    .on("delete_session", () => null);
  resetAppStore();
  consoleLines = captureConsole();
});
afterEach(cleanup);

async function shown(state: Partial<AppStoreState> = {}) {
  appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", ...state });
  renderThemed(<SessionHistoryList />);
  await waitFor(() => expect(appStore.getState().isLoadingHistory).toBe(false));
  await waitFor(() => expect(fake().calls.some((c) => c.name === "get_session_history")).toBe(true));
}

const rows = () => screen.queryAllByTestId("history-row");
const calls = (name: string) => fake().calls.filter((c) => c.name === name);

describe("the list", () => {
  it("loads the first 20 and shows titles and durations", async () => {
    await shown();
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(calls("get_session_history")[0]!.args).toEqual({ limit: 20, offset: 0 });
    expect(rows().map((r) => within(r).getByTestId("row-title").textContent)).toEqual(["Budget review", "Untitled Session"]);
    expect(rows().map((r) => within(r).getByTestId("row-duration").textContent)).toEqual(["62:05", "1:00"]);
  });

  it("shows five placeholders while loading and the empty state without sessions", async () => {
    stored = [];
    appStore.setState({ user: null, isLoadingHistory: true });
    renderThemed(<SessionHistoryList />);
    expect(screen.getAllByTestId("history-placeholder")).toHaveLength(5);
    act(() => appStore.setState({ isLoadingHistory: false }));
    expect(screen.getByText("No sessions yet")).toBeTruthy();
    expect(screen.getByText("Start a session to begin")).toBeTruthy();
    expect(calls("get_session_history")).toEqual([]); // nobody signed in
  });

  it("shows the active-session card above the header with no rows, and resumes on a click", async () => {
    stored = [];
    await shown({ session: { id: "s", startedAt: new Date().toISOString(), messages: [] }, currentView: "home" });
    const card = screen.getByTestId("active-session-card");
    expect(card.textContent).toMatch(/Active Session\d+:\d\d elapsed · Click to resume/);
    expect(screen.getByTestId("history-header")).toBeTruthy();
    expect(card.compareDocumentPosition(screen.getByTestId("history-header")) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(rows()).toEqual([]);
    fireEvent.click(card);
    expect(appStore.getState().currentView).toBe("chat");
  });

  it("opens a session's detail on a row click", async () => {
    await shown();
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.click(rows()[0]!);
    expect(appStore.getState()).toMatchObject({ currentView: "session-detail", selectedSession: { id: "a" } });
  });
});

describe("the keyboard", () => {
  it("reaches the active-session card and each row as real buttons, and shows a row's actions when focused", async () => {
    await shown({ session: { id: "s", startedAt: new Date().toISOString(), messages: [] }, currentView: "home" });
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(screen.getByTestId("active-session-card").tagName).toBe("BUTTON");

    const open = within(rows()[0]!).getByRole("button", { name: /Budget review/ });
    expect(open.tagName).toBe("BUTTON");
    const actions = rows()[0]!.querySelector(".row-actions")!;
    expect(getComputedStyle(actions).opacity).toBe("0");
    act(() => within(rows()[0]!).getByRole("button", { name: "Rename" }).focus());
    expect(getComputedStyle(actions).opacity).toBe("1");

    fireEvent.click(open);
    expect(appStore.getState()).toMatchObject({ currentView: "session-detail", selectedSession: { id: "a" } });
  });
});

describe("renaming", () => {
  it("does nothing for blanks, saves the trimmed title, and keeps the dialog on failure", async () => {
    await shown();
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.click(within(rows()[1]!).getByRole("button", { name: "Rename" }));
    expect(appStore.getState().currentView).toBe("home"); // the click stayed off the row
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("Rename Session")).toBeTruthy();
    const field = within(dialog).getByPlaceholderText("Enter session title") as HTMLInputElement;
    expect(field.value).toBe("");
    expect(document.activeElement).toBe(field);

    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(within(dialog).getByRole("button", { name: "Save" }).hasAttribute("disabled")).toBe(true);
    expect(calls("rename_session")).toEqual([]);

    fake().on("rename_session", () => {
      throw "Failed to rename session: 500";
    });
    fireEvent.change(field, { target: { value: "  Kick-off  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(consoleLines.texts("error")).toContain("Failed to rename session:"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(field.value).toBe("  Kick-off  ");

    fake().on("rename_session", (args) => backendSession(String(args.sessionId), { title: String(args.title) }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls("rename_session").at(-1)!.args).toEqual({ sessionId: "b", title: "Kick-off" });
    expect(within(rows()[1]!).getByTestId("row-title").textContent).toBe("Kick-off");
  });
  it("sends nothing more from Enter while a rename is on its way", async () => {
    let finish!: () => void;
    fake().on(
      "rename_session",
      (args) => new Promise((r) => (finish = () => r(backendSession(String(args.sessionId), { title: String(args.title) })))),
    );
    await shown();
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.click(within(rows()[0]!).getByRole("button", { name: "Rename" }));
    const field = within(screen.getByRole("dialog")).getByPlaceholderText("Enter session title");
    fireEvent.change(field, { target: { value: "Quarterly" } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(screen.getByRole("button", { name: "Saving..." })).toBeTruthy());
    fireEvent.keyDown(field, { key: "Enter" });
    expect(calls("rename_session")).toHaveLength(1);
    await act(async () => finish());
    await waitFor(() => expect(within(rows()[0]!).getByTestId("row-title").textContent).toBe("Quarterly"));
    expect(calls("rename_session")).toHaveLength(1);
  });
});

describe("deleting", () => {
  it("confirms with the title and removes the row", async () => {
    await shown();
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.click(within(rows()[1]!).getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain('Are you sure you want to delete "Untitled Session"? This action cannot be undone.');
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(calls("delete_session")[0]!.args).toEqual({ sessionId: "b" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("keeps its text while it fades out after the delete", async () => {
    await shown();
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.click(within(rows()[0]!).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(rows()).toHaveLength(1));
    const fading = document.querySelector(".MuiDialog-root");
    expect(fading).not.toBeNull();
    expect(fading!.textContent).toContain('Are you sure you want to delete "Budget review"?');
    await waitFor(() => expect(document.querySelector(".MuiDialog-root")).toBeNull());
  });

  it("keeps the dialog open when the delete fails", async () => {
    fake().on("delete_session", () => {
      throw "Failed to delete session: 404";
    });
    await shown();
    await waitFor(() => expect(rows()).toHaveLength(2));
    fireEvent.click(within(rows()[0]!).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(consoleLines.texts("error")).toContain("Failed to delete session:"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(rows()).toHaveLength(2);
  });
});

describe("the detail", () => {
  it("shows the notes as markdown at level 2, with HTML as text", () => {
    appStore.setState({
      selectedSession: backendSession("x1", {
        title: "Planning",
        durationSecs: 3725,
        summary: "# Notes\n**Decided** <b>this</b>",
      }),
    });
    renderThemed(<SessionDetail />);
    const notes = screen.getByTestId("detail-notes");
    expect(notes.querySelector("h2")?.textContent).toBe("Notes");
    expect(notes.querySelector("strong")?.textContent).toBe("Decided");
    expect(notes.querySelector("b")).toBeNull();
    expect(notes.textContent).toContain("<b>this</b>");
    expect(screen.getByTestId("detail-meta").textContent).toMatch(/ · 1h 2m$/);
    expect(screen.getByText("Session ID: x1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(appStore.getState()).toMatchObject({ currentView: "home", selectedSession: null });
  });

  it("says there are no notes for a blank summary, and names an untitled session", () => {
    appStore.setState({ selectedSession: backendSession("x2", { summary: "  \n " }) });
    renderThemed(<SessionDetail />);
    expect(screen.getByText("No notes available for this session.")).toBeTruthy();
    expect(screen.getByTestId("detail-title").textContent).toBe("Untitled Session");
    expect(screen.getByTestId("detail-meta").textContent).toMatch(/ · 0 min$/);
  });
});
