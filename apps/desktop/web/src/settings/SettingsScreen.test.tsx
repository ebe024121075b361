import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, DEFAULT_SETTINGS, resetAppStore, type AppStoreState } from "../store/appStore";
import type { AppSettings } from "../store/types";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE } from "../test/records";
import { renderThemed } from "../test/render";
import { gainText, SettingsScreen } from "./SettingsScreen";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let consoleLines: ReturnType<typeof captureConsole>;

beforeEach(() => {
  resetFake()
    .on("update_settings", () => null)
    .on("sign_out", () => null)
    .on("plugin:opener|open_url", () => null);
  resetAppStore();
  consoleLines = captureConsole();
});
afterEach(cleanup);

function shown(state: Partial<AppStoreState> = {}) {
  appStore.setState({ user: ALICE, connectionState: "ONLINE_READY", ...state });
  return renderThemed(<SettingsScreen />);
}

const tab = (name: string) => fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${name}$`) }));
const sent = () => fake().calls.filter((c) => c.name === "update_settings").map((c) => c.args.settings as AppSettings);

describe("the gains", () => {
  it.each([
    [1.1, "110%"],
    [0, "0%"],
    [2, "200%"],
    [0.7, "70%"],
  ])("shows %s as %s", (gain, text) => {
    expect(gainText(gain)).toBe(text);
    shown({ settings: { ...DEFAULT_SETTINGS, mic_gain: gain } });
    tab("Audio");
    expect(screen.getByTestId("mic_gain-value").textContent).toBe(text);
  });

  it("saves a dragged gain at once with all six fields", async () => {
    shown({ settings: { ...DEFAULT_SETTINGS, backend_url: "http://127.0.0.1:9" } });
    tab("Audio");
    const slider = screen.getByRole("slider", { name: "System audio gain" });
    fireEvent.change(slider, { target: { value: "1.5" } });
    await waitFor(() => expect(appStore.getState().settings.system_audio_gain).toBe(1.5));
    expect(sent()).toEqual([{ ...DEFAULT_SETTINGS, backend_url: "http://127.0.0.1:9", system_audio_gain: 1.5 }]);
    expect(screen.getByTestId("system_audio_gain-value").textContent).toBe("150%");
  });

  it("keeps the former value when the native side refuses", async () => {
    fake().on("update_settings", () => {
      throw "invalid settings";
    });
    shown();
    tab("Audio");
    fireEvent.change(screen.getByRole("slider", { name: "Microphone gain" }), { target: { value: "0.3" } });
    await waitFor(() => expect(consoleLines.texts("error")).toContain("Failed to update settings:"));
    expect(appStore.getState().settings.mic_gain).toBe(1);
    expect(screen.getByTestId("mic_gain-value").textContent).toBe("100%");
  });

  it("hides the gain line while the microphone is off and shows the stored gain again", async () => {
    shown({ settings: { ...DEFAULT_SETTINGS, backend_url: "http://127.0.0.1:9", mic_gain: 1.3 } });
    tab("Audio");
    fireEvent.click(screen.getByRole("switch", { name: "Microphone" }));
    await waitFor(() => expect(screen.queryByTestId("mic_gain-line")).toBeNull());
    expect(sent().at(-1)).toMatchObject({ mic_enabled: false, mic_gain: 1.3 });
    fireEvent.click(screen.getByRole("switch", { name: "Microphone" }));
    await waitFor(() => expect(screen.getByTestId("mic_gain-value").textContent).toBe("130%"));
  });
});

describe("the other tabs", () => {
  it("starts on General", () => {
    shown();
    expect(screen.getByText("General Settings")).toBeTruthy();
    expect(screen.getByText("Customize how Tavelo works for you")).toBeTruthy();
  });

  it("lists the shortcuts with Ctrl on a platform that is not a Mac", () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    shown();
    tab("Keybinds");
    const rows = screen.getAllByTestId("shortcut-row").map((r) => [r.firstChild!.textContent, r.lastChild!.textContent]);
    expect(rows).toEqual([
      ["Screen Assist", "Ctrl + Enter"],
      ["What to Say", "Ctrl + S"],
      ["Toggle Transcript", "Ctrl + T"],
      ["Collapse / Expand", "Ctrl + B"],
      ["Clear Session", "Ctrl + R"],
      ["Move Window", "Ctrl + Arrows"],
    ]);
  });

  it("uses the command sign on a Mac", () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
    shown();
    tab("Keybinds");
    expect(screen.getAllByTestId("shortcut-keys")[0]!.textContent).toBe("⌘ + Enter");
  });

  it.each([
    [{ ...ALICE, name: null, email: "bob@example.invalid" }, "B", "User"],
    [{ ...ALICE, name: "alice" }, "a", "alice"],
  ])("shows the account of %o", (user, letter, name) => {
    shown({ user });
    tab("Account");
    const card = screen.getByTestId("account-card");
    expect(card.querySelector(".MuiAvatar-root")?.textContent).toBe(letter);
    expect(card.textContent).toContain(name);
    expect(card.textContent).toContain(user.email);
  });
});

describe("the keyboard", () => {
  it("reaches every entry of the side list as a real button", () => {
    shown();
    for (const name of ["General", "Audio", "Keybinds", "Account", "Help Center", "Sign out"]) {
      const entry = screen.getByRole("button", { name: new RegExp(`^${name}$`) });
      expect(entry.tagName).toBe("BUTTON");
      expect(entry.tabIndex).toBe(0);
    }
    tab("Keybinds");
    expect(screen.getByRole("button", { name: "Keybinds" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "General" }).getAttribute("aria-pressed")).toBe("false");
  });
});

describe("help, sign-out and closing", () => {
  it("opens the help page in the browser", async () => {
    shown();
    fireEvent.click(screen.getByRole("button", { name: "Help Center" }));
    await waitFor(() =>
      expect(fake().calls).toEqual([{ name: "plugin:opener|open_url", args: { url: "https://tavelo.app/help" } }]),
    );
  });

  it("signs out and closes the settings", async () => {
    appStore.setState({ currentView: "chat" });
    act(() => appStore.getState().setShowSettings(true));
    shown();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(appStore.getState().user).toBeNull());
    expect(appStore.getState().showSettings).toBe(false);
  });

  it("returns to the view it was opened from", () => {
    appStore.setState({ currentView: "chat" });
    act(() => appStore.getState().setShowSettings(true));
    shown();
    fireEvent.click(screen.getByRole("button", { name: "Close settings" }));
    expect(appStore.getState().currentView).toBe("chat");
  });
});
