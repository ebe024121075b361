import { create } from "zustand";
import { answersSlice } from "./answersSlice";
import { connectionSlice } from "./connectionSlice";
import { historySlice } from "./historySlice";
import { forgetEndRequests, meetingSlice } from "./meetingSlice";
import { initialState, type AppStore } from "./state";
export { isEndRequested } from "./meetingSlice";
import { viewSlice } from "./viewSlice";

export {
  DEFAULT_SETTINGS,
  FAST_POLL_MS,
  initialState,
  OFFLINE_REASON,
  SIGN_IN_REQUIRED,
  SLOW_POLL_MS,
  TOKEN_CHECK_MS,
  type AppStore,
  type AppStoreOperations,
  type AppStoreState,
} from "./state";

/** The page's one store: every field, and the operations of each concern's slice. */
export const appStore = create<AppStore>()((...a) => ({
  ...initialState(),
  ...connectionSlice(...a),
  ...meetingSlice(...a),
  ...answersSlice(...a),
  ...historySlice(...a),
  ...viewSlice(...a),
}));

const pristineOperations = appStore.getState();

/** Puts every field and operation back as it was at load; tests start from a clean store. */
export function resetAppStore(): void {
  forgetEndRequests();
  appStore.setState({ ...pristineOperations, ...initialState() }, true);
}
