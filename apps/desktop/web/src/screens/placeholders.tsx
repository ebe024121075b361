import Box from "@mui/material/Box";

// Stand-ins for the meeting, session-detail and settings screens, which are built separately;
// each marks where its screen goes so the screen selection can be seen and tested.

export function MeetingScreenPlaceholder() {
  return <Box data-screen="meeting" sx={{ height: "100%" }} />;
}

export function SessionDetailPlaceholder() {
  return <Box data-screen="session-detail" sx={{ height: "100%" }} />;
}

export function SettingsScreenPlaceholder() {
  return <Box data-screen="settings" sx={{ height: "100%" }} />;
}
