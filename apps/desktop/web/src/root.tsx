import CssBaseline from "@mui/material/CssBaseline";
import { ThemeProvider } from "@mui/material/styles";
import { createRoot, type Root } from "react-dom/client";
import { App } from "./App";
import { theme } from "./theme";

export const ROOT_ELEMENT_ID = "root";

export function Page() {
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <App />
    </ThemeProvider>
  );
}

// One function for the whole page: a second setting-up adds no second listener.
function logRejection(event: PromiseRejectionEvent): void {
  console.error("Unhandled promise rejection:", event.reason);
}

/** Logs every promise rejection that no handler caught, once, with its reason. */
export function logUnhandledRejections(win: Window = window): void {
  win.addEventListener("unhandledrejection", logRejection);
}

/** Mounts the page into the entry document's element "root". */
export function mountPage(doc: Document = document): Root {
  const container = doc.getElementById(ROOT_ELEMENT_ID);
  if (container === null) {
    throw new Error(`Cannot start the page: the document has no element with the id "${ROOT_ELEMENT_ID}"`);
  }
  const root = createRoot(container);
  root.render(<Page />);
  return root;
}
