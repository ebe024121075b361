import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appStore, resetAppStore } from "../store/appStore";
import { captureConsole } from "../test/console";
import { fake, resetFake } from "../test/fakeBridge";
import { ALICE } from "../test/records";
import { renderThemed } from "../test/render";
import { ConnectingScreen, LoadingScreen, OfflineScreen } from "./StatusScreens";

vi.mock("../bridge", () => import("../test/fakeBridge"));

beforeEach(() => {
  resetFake();
  resetAppStore();
  captureConsole();
  appStore.setState({ user: ALICE, isAuthChecking: false });
});
afterEach(cleanup);

describe("the screens before a ready state", () => {
  it("loading and connecting say so", () => {
    renderThemed(<LoadingScreen />);
    expect(screen.getByText("Loading...")).toBeTruthy();
    cleanup();
    renderThemed(<ConnectingScreen />);
    expect(screen.getByText("Connecting...")).toBeTruthy();
  });

  it("offline shows the reason, and Retry marks ready when the check succeeds", async () => {
    appStore.setState({ connectionState: "OFFLINE_LOCKED", connectionError: "Cannot reach Tavelo servers." });
    fake().on("check_connectivity", () => true);
    renderThemed(<OfflineScreen />);
    expect(screen.getByText("Offline")).toBeTruthy();
    expect(screen.getByText("Tavelo requires an internet connection.")).toBeTruthy();
    expect(screen.getByText("Cannot reach Tavelo servers.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(appStore.getState().connectionState).toBe("ONLINE_READY"));
    expect(appStore.getState().connectionError).toBeNull();
  });

  it("a failed Retry leaves the page offline", async () => {
    appStore.setState({ connectionState: "OFFLINE_LOCKED", connectionError: null });
    fake().on("check_connectivity", () => false);
    renderThemed(<OfflineScreen />);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(fake().calls).toHaveLength(1));
    await waitFor(() => expect(screen.getByText("Cannot reach Tavelo servers.")).toBeTruthy());
    expect(appStore.getState().connectionState).toBe("OFFLINE_LOCKED");
  });
});
