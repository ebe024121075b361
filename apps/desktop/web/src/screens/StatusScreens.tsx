import WifiOff from "@mui/icons-material/WifiOff";
import Box from "@mui/material/Box";
import Button from "@mui/material/Button";
import CircularProgress from "@mui/material/CircularProgress";
import Typography from "@mui/material/Typography";
import { useRef, type ReactNode } from "react";
import { SCREEN_HEADING, useScreenFocus } from "../a11y/focus";
import { markReady } from "../shell/sessionControl";
import { appStore } from "../store/appStore";

function Centred({ name, children }: { name: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useScreenFocus(ref);
  return (
    <Box
      ref={ref}
      data-screen={name}
      sx={{
        height: "100%",
        minHeight: "100%",
        p: 3,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        textAlign: "center",
        gap: 2,
      }}
    >
      {children}
    </Box>
  );
}

export function LoadingScreen() {
  return (
    <Centred name="loading">
      <CircularProgress size={32} aria-label="Loading" />
      <Typography component="h1" tabIndex={-1} {...{ [SCREEN_HEADING]: "" }} color="text.secondary">
        Loading...
      </Typography>
    </Centred>
  );
}

export function ConnectingScreen() {
  return (
    <Centred name="connecting">
      <CircularProgress size={32} aria-label="Connecting" />
      <Typography component="h1" tabIndex={-1} {...{ [SCREEN_HEADING]: "" }} color="text.secondary">
        Connecting...
      </Typography>
    </Centred>
  );
}

export function OfflineScreen() {
  const connectionError = appStore((s) => s.connectionError);
  const retry = async () => {
    // On failure the store has already put the page offline again.
    if (await appStore.getState().checkConnectivity()) markReady();
  };
  return (
    <Centred name="offline">
      <WifiOff sx={{ fontSize: 48, color: "error.main" }} />
      <Typography variant="h6" component="h1">
        Offline
      </Typography>
      <Typography color="text.secondary">Tavelo requires an internet connection.</Typography>
      {connectionError !== null && (
        <Typography variant="body2" color="text.disabled" sx={{ maxWidth: 300, overflowWrap: "anywhere" }}>
          {connectionError}
        </Typography>
      )}
      <Button size="small" variant="outlined" onClick={() => void retry()}>
        Retry
      </Button>
    </Centred>
  );
}
