import Box from "@mui/material/Box";

// The frame of the user interface; the screens are placed inside it.
export function App() {
  return <Box component="main" sx={{ height: "100%", display: "flex", flexDirection: "column" }} />;
}
