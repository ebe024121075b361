import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Divider from "@mui/material/Divider";
import Typography from "@mui/material/Typography";
import { useEffect, useRef, useState } from "react";
import { invoke, listen, open } from "../bridge";
import { useScreenFocus } from "../a11y/focus";
import { errorMessage } from "../shell/sessionControl";
import type { AuthUser } from "../store/types";

const DEVICE_INFO = "Tavelo Desktop";

// The callback link carries the sign-in code in its query; only the rest of it is logged.
function withoutQuery(link: unknown): string {
  const text = String(link);
  const cut = text.search(/[?#]/);
  return cut === -1 ? text : text.slice(0, cut);
}

function GoogleMark() {
  return (
    <Box
      component="svg"
      viewBox="0 0 24 24"
      aria-hidden="true"
      sx={{ width: 20, height: 20, mr: 1, flexShrink: 0 }}
    >
      <g fill="none" stroke="#ffffff" strokeWidth="2.8">
        <path d="M17.66 6.34A8 8 0 0 0 6.34 6.34" />
        <path d="M6.34 6.34A8 8 0 0 0 6.34 17.66" />
        <path d="M6.34 17.66A8 8 0 0 0 20 12" />
        <path d="M20 12H12.4" />
      </g>
    </Box>
  );
}

const fieldStyle = {
  width: "100%",
  padding: "12px 16px",
  borderRadius: 8,
  border: "1px solid rgba(255, 255, 255, 0.1)",
  background: "rgba(255, 255, 255, 0.06)",
  color: "rgba(255, 255, 255, 0.95)",
  fontSize: 14,
  fontFamily: "inherit",
  outline: "none",
} as const;

export interface LoginScreenProps {
  /** Runs with the signed-in user once the sign-in has completed. */
  onSignedIn: (user: AuthUser) => void;
}

export function LoginScreen({ onSignedIn }: LoginScreenProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  const [pastedCode, setPastedCode] = useState("");
  // Read by the deep-link handler, which outlives any one render.
  const expectedState = useRef<string | null>(null);
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;

  const startSignIn = async () => {
    setBusy(true);
    setError(null);
    try {
      const { url, state } = await invoke<{ url: string; state: string }>("get_google_auth_url");
      expectedState.current = state;
      await open(url);
      setWaiting(true);
      setBusy(false);
    } catch (failure) {
      console.error("Failed to start Google sign-in:", failure);
      setError(`Failed to start sign-in: ${errorMessage(failure)}`);
      setBusy(false);
    }
  };

  useEffect(() => {
    const refuse = (failure: unknown) => {
      console.error("[LoginScreen] Deep link auth failed:", failure);
      setError("Authentication failed. Please try again.");
      setWaiting(true);
      setBusy(false);
    };
    const onDeepLink = async (payload: unknown) => {
      console.log("[LoginScreen] Deep link received:", withoutQuery(payload));
      let link: URL;
      try {
        link = new URL(String(payload));
      } catch (failure) {
        refuse(failure);
        return;
      }
      const code = link.searchParams.get("code");
      if (!code) {
        setError("No authorization code in deep link");
        return;
      }
      const expected = expectedState.current;
      if (expected === null) {
        refuse("no sign-in was started from this screen");
        return;
      }
      if (link.searchParams.get("state") !== expected) {
        refuse("the link's state does not match the sign-in that was started");
        return;
      }
      setBusy(true);
      setError(null);
      try {
        const user = await invoke<AuthUser>("google_auth_callback", { code, deviceInfo: DEVICE_INFO });
        console.log("[LoginScreen] Auth successful via deep link:", user.email);
        signedIn.current(user);
      } catch (failure) {
        refuse(failure);
      }
    };

    let stopped = false;
    let stop: (() => void) | null = null;
    listen("deep-link-auth", (message) => void onDeepLink(message.payload)).then(
      (unlisten) => (stopped ? unlisten() : (stop = unlisten)),
      (failure) => console.error("[LoginScreen] Cannot listen for sign-in links:", failure),
    );
    return () => {
      stopped = true;
      stop?.();
    };
  }, []);

  const continueWithCode = async () => {
    const code = pastedCode.trim();
    if (code === "") {
      setError("Please enter the authorization code");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const user = await invoke<AuthUser>("google_auth_callback", { code, deviceInfo: DEVICE_INFO });
      signedIn.current(user);
    } catch (failure) {
      console.error("Auth callback failed:", failure);
      const message = errorMessage(failure);
      if (message.includes("invalid_grant") || message.includes("expired")) {
        setError("Authorization code expired or already used. Please try signing in again.");
        setWaiting(false);
        setPastedCode("");
      } else {
        setError(`Authentication failed: ${message}`);
      }
      setBusy(false);
    }
  };

  // The form changes under the focus (the sign-in button gives way to the paste form and back).
  const screenRef = useRef<HTMLDivElement>(null);
  useScreenFocus(screenRef, [waiting, busy]);

  const cancel = () => {
    setWaiting(false);
    setPastedCode("");
    setError(null);
  };

  return (
    <Box
      ref={screenRef}
      data-screen="login"
      sx={{
        minHeight: "100%",
        px: 3,
        py: 1.5,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        textAlign: "center",
        gap: 1.5,
      }}
    >
      <Box sx={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 0.5 }}>
        <Typography variant="h4" component="h1" color="primary" sx={{ fontWeight: 400, lineHeight: 1.15 }}>
          tavelo
        </Typography>
        <Typography color="text.secondary" sx={{ maxWidth: 280 }}>
          Your AI-powered meeting assistant. Sign in to get started.
        </Typography>
      </Box>
      <Divider flexItem sx={{ alignSelf: "center", width: 280 }} />
      {error !== null && (
        <Typography role="alert" color="error" sx={{ maxWidth: 280, textAlign: "center", fontSize: 13 }}>
          {error}
        </Typography>
      )}
      {!waiting ? (
        <Button
          variant="contained"
          size="large"
          disabled={busy}
          onClick={() => void startSignIn()}
          sx={{ minWidth: 240, py: 1.25 }}
        >
          {busy ? (
            <CircularProgress size={20} color="inherit" aria-label="Signing in" />
          ) : (
            <>
              <GoogleMark />
              Sign in with Google
            </>
          )}
        </Button>
      ) : (
        <Box
          sx={{
            width: "100%",
            maxWidth: 280,
            display: "flex",
            flexDirection: "column",
            alignItems: "center",
            gap: 1,
          }}
        >
          <CircularProgress size={20} aria-label="Waiting for the browser" />
          <Typography>Complete sign-in in your browser...</Typography>
          <Typography variant="caption" color="text.secondary">
            If the app doesn&apos;t open automatically, paste the code below:
          </Typography>
          <input
            type="text"
            placeholder="Paste authorization code"
            value={pastedCode}
            onChange={(event) => setPastedCode(event.target.value)}
            style={fieldStyle}
          />
          <Button
            variant="contained"
            fullWidth
            disabled={busy}
            onClick={() => void continueWithCode()}
          >
            {busy ? <CircularProgress size={18} color="inherit" aria-label="Signing in" /> : "Continue"}
          </Button>
          <Button variant="text" fullWidth onClick={cancel}>
            Cancel
          </Button>
        </Box>
      )}
      <Divider flexItem sx={{ alignSelf: "center", width: 280 }} />
      <Typography variant="caption" color="text.disabled" sx={{ maxWidth: 280 }}>
        By signing in, you agree to our Terms of Service and Privacy Policy.
      </Typography>
    </Box>
  );
}
