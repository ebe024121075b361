import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE } from "../test/records";
import { renderThemed } from "../test/render";
import { LoginScreen } from "./LoginScreen";

vi.mock("../bridge", () => import("../test/fakeBridge"));

let consoleLines: ReturnType<typeof captureConsole>;
let signedIn: ReturnType<typeof vi.fn>;

beforeEach(() => {
  resetFake()
    .on("get_google_auth_url", () => ({ url: "https://accounts.invalid/o?x=1", state: "st-42" }))
    .on("plugin:opener|open_url", () => null);
  consoleLines = captureConsole();
  signedIn = vi.fn();
});
afterEach(cleanup);

const callbacks = () => fake().calls.filter((c) => c.name === "google_auth_callback");
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

async function show() {
  renderThemed(<LoginScreen onSignedIn={signedIn} />);
  await waitFor(() => expect(fake().listenerCount("deep-link-auth")).toBe(1));
}

async function startSignIn() {
  fireEvent.click(screen.getByRole("button", { name: /Sign in with Google/ }));
  await screen.findByPlaceholderText("Paste authorization code");
}

async function deepLink(link: string) {
  await act(async () => {
    fake().emit("deep-link-auth", link);
    await Promise.resolve();
  });
}

describe("LoginScreen", () => {
  it("shows its texts and opens the sign-in address in the browser", async () => {
    await show();
    expect(screen.getByText("tavelo")).toBeTruthy();
    expect(screen.getByText("Your AI-powered meeting assistant. Sign in to get started.")).toBeTruthy();
    expect(screen.getByText("By signing in, you agree to our Terms of Service and Privacy Policy.")).toBeTruthy();
    await startSignIn();
    expect(fake().calls.map((c) => [c.name, c.args])).toEqual([
      ["get_google_auth_url", {}],
      ["plugin:opener|open_url", { url: "https://accounts.invalid/o?x=1" }],
    ]);
    expect(screen.getByText("Complete sign-in in your browser...")).toBeTruthy();
    expect(screen.getByText("If the app doesn't open automatically, paste the code below:")).toBeTruthy();
  });

  it("a sign-in address that cannot be had is shown", async () => {
    fake().on("get_google_auth_url", () => {
      throw "Failed to get auth URL: connection refused";
    });
    await show();
    fireEvent.click(screen.getByRole("button", { name: /Sign in with Google/ }));
    await waitFor(() => expect(alertText()).toBe("Failed to start sign-in: Failed to get auth URL: connection refused"));
    expect(screen.getByRole("button", { name: /Sign in with Google/ })).toBeTruthy();
    expect(consoleLines.texts("error")).toEqual(["Failed to start Google sign-in:"]);
  });

  it("completes from a deep link with the expected state", async () => {
    fake().on("google_auth_callback", () => ALICE);
    await show();
    await startSignIn();
    await deepLink("tavelo://auth/callback?code=abc%2F1&state=st-42");
    await waitFor(() => expect(signedIn).toHaveBeenCalledWith(ALICE));
    expect(callbacks().map((c) => c.args)).toEqual([{ code: "abc/1", deviceInfo: "Tavelo Desktop" }]);
    expect(consoleLines.lines).toContainEqual(["log", "[LoginScreen] Auth successful via deep link:", ALICE.email]);
    // The sign-in code never reaches the console.
    expect(JSON.stringify(consoleLines.lines)).not.toContain("abc");
    expect(consoleLines.lines).toContainEqual(["log", "[LoginScreen] Deep link received:", "tavelo://auth/callback"]);
  });

  it("a deep link without a code changes nothing but the error", async () => {
    await show();
    await deepLink("tavelo://auth/callback?state=st-42");
    expect(alertText()).toBe("No authorization code in deep link");
    expect(screen.getByRole("button", { name: /Sign in with Google/ })).toBeTruthy();
    expect(screen.queryByPlaceholderText("Paste authorization code")).toBeNull();
    expect(callbacks()).toEqual([]);
  });

  it.each([
    ["a wrong state", "tavelo://auth/callback?code=abc&state=other", true],
    ["no state", "tavelo://auth/callback?code=abc", true],
    ["no sign-in started", "tavelo://auth/callback?code=abc&state=st-42", false],
    ["a payload that is no link", "not a link at all", true],
  ])("a deep link with %s is refused without reaching the backend", async (_, link, started) => {
    fake().on("google_auth_callback", () => ALICE);
    await show();
    if (started) await startSignIn();
    await deepLink(link);
    await waitFor(() => expect(alertText()).toBe("Authentication failed. Please try again."));
    expect(callbacks()).toEqual([]);
    expect(signedIn).not.toHaveBeenCalled();
    expect(screen.getByPlaceholderText("Paste authorization code")).toBeTruthy();
    expect(consoleLines.texts("error")).toEqual(["[LoginScreen] Deep link auth failed:"]);
  });

  it("a deep link the backend rejects leaves the paste form", async () => {
    fake().on("google_auth_callback", () => {
      throw "Authentication failed (400 Bad Request): invalid_grant";
    });
    await show();
    await startSignIn();
    await deepLink("tavelo://auth/callback?code=abc&state=st-42");
    await waitFor(() => expect(alertText()).toBe("Authentication failed. Please try again."));
    expect(screen.getByRole("button", { name: "Continue" })).toHaveProperty("disabled", false);
  });

  async function paste(code: string) {
    fireEvent.change(screen.getByPlaceholderText("Paste authorization code"), { target: { value: code } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
  }

  it("a pasted code of blanks is asked for again", async () => {
    await show();
    await startSignIn();
    await paste("   ");
    expect(alertText()).toBe("Please enter the authorization code");
    expect(callbacks()).toEqual([]);
  });

  it("a pasted code completes the sign-in, trimmed", async () => {
    fake().on("google_auth_callback", () => ALICE);
    await show();
    await startSignIn();
    await paste("  code-9 \n");
    await waitFor(() => expect(signedIn).toHaveBeenCalledWith(ALICE));
    expect(callbacks().map((c) => c.args)).toEqual([{ code: "code-9", deviceInfo: "Tavelo Desktop" }]);
  });

  it.each(["Authentication failed (400): invalid_grant", "Authentication failed (400): code expired"])(
    "a pasted code rejected with %s goes back to the start",
    async (rejection) => {
      fake().on("google_auth_callback", () => {
        throw rejection;
      });
      await show();
      await startSignIn();
      await paste("old");
      await waitFor(() =>
        expect(alertText()).toBe("Authorization code expired or already used. Please try signing in again."),
      );
      expect(screen.getByRole("button", { name: /Sign in with Google/ })).toBeTruthy();
      await startSignIn();
      expect(screen.getByPlaceholderText("Paste authorization code")).toHaveProperty("value", "");
      expect(consoleLines.texts("error")).toEqual(["Auth callback failed:"]);
    },
  );

  it("a pasted code rejected otherwise keeps the paste form", async () => {
    fake().on("google_auth_callback", () => {
      throw "Authentication failed (500 Internal Server Error): down";
    });
    await show();
    await startSignIn();
    await paste("c");
    await waitFor(() =>
      expect(alertText()).toBe("Authentication failed: Authentication failed (500 Internal Server Error): down"),
    );
    expect(screen.getByPlaceholderText("Paste authorization code")).toHaveProperty("value", "c");
    expect(screen.getByRole("button", { name: "Continue" })).toHaveProperty("disabled", false);
  });

  it("Cancel goes back to the start form and clears the field and the error", async () => {
    await show();
    await startSignIn();
    await paste(" ");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(alertText()).toBeNull();
    await startSignIn();
    expect(screen.getByPlaceholderText("Paste authorization code")).toHaveProperty("value", "");
  });

  it("listens for sign-in links only while it is shown", async () => {
    const { unmount } = renderThemed(<LoginScreen onSignedIn={signedIn} />);
    await waitFor(() => expect(fake().listenerCount("deep-link-auth")).toBe(1));
    unmount();
    expect(fake().listenerCount("deep-link-auth")).toBe(0);
  });
});
