import Close from "@mui/icons-material/Close";
import HelpOutline from "@mui/icons-material/HelpOutline";
import KeyboardOutlined from "@mui/icons-material/KeyboardOutlined";
import Logout from "@mui/icons-material/Logout";
import MicOutlined from "@mui/icons-material/MicOutlined";
import PersonOutline from "@mui/icons-material/PersonOutline";
import SettingsOutlined from "@mui/icons-material/SettingsOutlined";
import VolumeUpOutlined from "@mui/icons-material/VolumeUpOutlined";
import Avatar from "@mui/material/Avatar";
import Box from "@mui/material/Box";
import ButtonBase from "@mui/material/ButtonBase";
import IconButton from "@mui/material/IconButton";
import Slider from "@mui/material/Slider";
import Switch from "@mui/material/Switch";
import Typography from "@mui/material/Typography";
import { useRef, useState, type ReactNode } from "react";
import { useScreenFocus } from "../a11y/focus";
import { HiddenHeading } from "../a11y/VisuallyHidden";
import { open } from "../bridge";
import { modifierKey } from "../meeting/prompts";
import { appStore } from "../store/appStore";
import type { AppSettings } from "../store/types";

export const HELP_URL = "https://tavelo.app/help";

type Tab = "general" | "audio" | "keybinds" | "account";

const TABS: [Tab, string, ReactNode][] = [
  ["general", "General", <SettingsOutlined key="i" fontSize="small" />],
  ["audio", "Audio", <MicOutlined key="i" fontSize="small" />],
  ["keybinds", "Keybinds", <KeyboardOutlined key="i" fontSize="small" />],
  ["account", "Account", <PersonOutline key="i" fontSize="small" />],
];

export const SHORTCUTS: [string, string][] = [
  ["Enter", "Screen Assist"],
  ["S", "What to Say"],
  ["T", "Toggle Transcript"],
  ["B", "Collapse / Expand"],
  ["R", "Clear Session"],
  ["Arrows", "Move Window"],
];

/** A gain as the settings show it: "110%" for 1.1. */
export function gainText(gain: number): string {
  return `${Math.round(gain * 100)}%`;
}

// A rejected change leaves the store as it was (it has logged why), so the control goes back.
function save(changes: Partial<AppSettings>): void {
  appStore
    .getState()
    .updateSettings(changes)
    .catch(() => undefined);
}

// A row of the settings' side list (a tab, or sign-out at the foot): a real button, so the
// keyboard reaches it with Tab and presses it with Enter or Space.
const navRowSx = {
  display: "flex",
  alignItems: "center",
  justifyContent: "flex-start",
  gap: 1.25,
  width: "100%",
  px: 1.5,
  py: 1,
  borderRadius: 2,
  fontSize: 14,
  fontFamily: "inherit",
  textAlign: "left",
  cursor: "pointer",
  "&.Mui-focusVisible": { outline: "2px solid", outlineColor: "primary.light", outlineOffset: -2 },
} as const;

function NavEntry({ label, icon, selected, onClick }: { label: string; icon: ReactNode; selected?: boolean; onClick: () => void }) {
  return (
    <ButtonBase
      data-selected={selected ? "true" : "false"}
      aria-pressed={selected === undefined ? undefined : selected}
      onClick={onClick}
      sx={{
        ...navRowSx,
        ...(selected
          ? { bgcolor: "primary.main", color: "primary.contrastText", fontWeight: 500 }
          : { bgcolor: "transparent", color: "text.primary", "&:hover": { bgcolor: "rgba(255, 255, 255, 0.04)" } }),
      }}
    >
      {icon}
      {label}
    </ButtonBase>
  );
}

function SectionHeader({ title, description }: { title: string; description: string }) {
  return (
    <Box sx={{ pb: 2, mb: 1, borderBottom: "1px solid", borderColor: "lines.section" }}>
      <Typography component="h2" sx={{ fontSize: 16, fontWeight: 600 }}>
        {title}
      </Typography>
      <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{description}</Typography>
    </Box>
  );
}

function SettingRow({ icon, title, description, control }: { icon: ReactNode; title: string; description: string; control: ReactNode }) {
  return (
    <Box sx={{ display: "flex", alignItems: "center", gap: 2, py: 1.5, borderBottom: "1px solid", borderColor: "lines.item" }}>
      <Box
        sx={{
          width: 44,
          height: 44,
          flexShrink: 0,
          borderRadius: 2,
          bgcolor: "rgba(255, 255, 255, 0.06)",
          display: "flex",
          alignItems: "center",
          justifyContent: "center",
          color: "text.secondary",
        }}
      >
        {icon}
      </Box>
      <Box sx={{ flex: 1 }}>
        <Typography sx={{ fontSize: 14, fontWeight: 500 }}>{title}</Typography>
        <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{description}</Typography>
      </Box>
      {control}
    </Box>
  );
}

function GainLine({ label, value, field }: { label: string; value: number; field: "mic_gain" | "system_audio_gain" }) {
  return (
    <Box data-testid={`${field}-line`} sx={{ display: "flex", alignItems: "center", gap: 1.5, pl: "60px", py: 1 }}>
      <Typography sx={{ fontSize: 13, width: 36 }}>Gain</Typography>
      <Slider
        size="small"
        min={0}
        max={2}
        step={0.1}
        value={value}
        onChange={(_, next) => save({ [field]: next as number })}
        slotProps={{ input: { "aria-label": label } }}
        sx={{ flex: 1 }}
      />
      <Typography data-testid={`${field}-value`} sx={{ fontSize: 13, width: 44, textAlign: "right" }}>
        {gainText(value)}
      </Typography>
    </Box>
  );
}

function AudioTab() {
  const settings = appStore((s) => s.settings);
  return (
    <>
      <SectionHeader title="Audio Settings" description="Configure audio capture for your sessions" />
      <SettingRow
        icon={<MicOutlined />}
        title="Microphone"
        description="Capture your voice during sessions"
        control={
          <Switch
            checked={settings.mic_enabled}
            onChange={(event) => save({ mic_enabled: event.target.checked })}
            slotProps={{ input: { "aria-label": "Microphone" } }}
          />
        }
      />
      {settings.mic_enabled && <GainLine label="Microphone gain" value={settings.mic_gain} field="mic_gain" />}
      <SettingRow
        icon={<VolumeUpOutlined />}
        title="System Audio"
        description="Capture audio from your computer"
        control={
          <Switch
            checked={settings.system_audio_enabled}
            onChange={(event) => save({ system_audio_enabled: event.target.checked })}
            slotProps={{ input: { "aria-label": "System Audio" } }}
          />
        }
      />
      {settings.system_audio_enabled && (
        <GainLine label="System audio gain" value={settings.system_audio_gain} field="system_audio_gain" />
      )}
    </>
  );
}

function KeybindsTab() {
  const mod = modifierKey();
  return (
    <>
      <SectionHeader title="Keyboard Shortcuts" description="Global shortcuts work even when Tavelo is not focused" />
      {SHORTCUTS.map(([key, action], index) => (
        <Box
          key={key}
          data-testid="shortcut-row"
          sx={{
            display: "flex",
            alignItems: "center",
            justifyContent: "space-between",
            py: 1.25,
            borderBottom: index === SHORTCUTS.length - 1 ? "none" : "1px solid",
            borderColor: "divider",
          }}
        >
          <Typography sx={{ fontSize: 14 }}>{action}</Typography>
          <Box
            data-testid="shortcut-keys"
            sx={{
              bgcolor: "rgba(255, 255, 255, 0.08)",
              borderRadius: 2,
              px: 1.5,
              py: 0.5,
              fontSize: 13,
              fontFamily: "ui-monospace, SFMono-Regular, Menlo, monospace",
              color: "text.secondary",
            }}
          >
            {`${mod} + ${key}`}
          </Box>
        </Box>
      ))}
    </>
  );
}

function AccountTab() {
  const user = appStore((s) => s.user);
  const letter = user === null ? "" : user.name ? user.name.charAt(0) : user.email.charAt(0).toUpperCase();
  return (
    <>
      <SectionHeader title="Account" description="Manage your account settings" />
      {user !== null && (
        <Box
          data-testid="account-card"
          sx={{ display: "flex", alignItems: "center", gap: 2, p: 2, mt: 2, mb: 3, borderRadius: 2, bgcolor: "rgba(255, 255, 255, 0.03)" }}
        >
          <Avatar src={user.picture || undefined} alt="" sx={{ width: 56, height: 56, fontSize: 24 }}>
            {letter}
          </Avatar>
          <Box sx={{ minWidth: 0 }}>
            <Typography sx={{ fontSize: 16, fontWeight: 500 }}>{user.name || "User"}</Typography>
            <Typography sx={{ fontSize: 14, color: "text.secondary" }}>{user.email}</Typography>
          </Box>
        </Box>
      )}
    </>
  );
}

/** The settings: general, audio, shortcuts and account, with help and sign-out. */
export function SettingsScreen() {
  const [tab, setTab] = useState<Tab>("general");

  const openHelp = () => {
    open(HELP_URL).catch((error) => console.error("Failed to open help page:", error));
  };
  const signOut = async () => {
    await appStore.getState().signOut();
    appStore.getState().setShowSettings(false);
  };

  const screenRef = useRef<HTMLDivElement>(null);
  useScreenFocus(screenRef);

  return (
    <Box ref={screenRef} data-screen="settings" sx={{ height: "100%", display: "flex", bgcolor: "background.paper" }}>
      <HiddenHeading>Settings</HiddenHeading>
      <Box
        sx={{
          width: 180,
          flexShrink: 0,
          borderRight: "1px solid",
          borderColor: "divider",
          bgcolor: "rgba(255, 255, 255, 0.02)",
          display: "flex",
          flexDirection: "column",
          p: 1,
          gap: 0.25,
        }}
      >
        <Box>
          <IconButton aria-label="Close settings" size="small" onClick={() => appStore.getState().setShowSettings(false)} sx={{ color: "text.secondary" }}>
            <Close fontSize="small" />
          </IconButton>
        </Box>
        {TABS.map(([value, label, icon]) => (
          <NavEntry key={value} label={label} icon={icon} selected={tab === value} onClick={() => setTab(value)} />
        ))}
        <Typography sx={{ fontSize: 11, fontWeight: 600, textTransform: "uppercase", color: "text.disabled", mt: 3, mb: 1, px: 1.5 }}>
          Support
        </Typography>
        <NavEntry label="Help Center" icon={<HelpOutline fontSize="small" />} onClick={openHelp} />
        <Box sx={{ flexGrow: 1 }} />
        <Box sx={{ borderTop: "1px solid", borderColor: "divider", pt: 1 }}>
          <ButtonBase
            onClick={() => void signOut()}
            sx={{
              ...navRowSx,
              color: "text.secondary",
              "&:hover": { color: "text.primary", bgcolor: "rgba(255, 255, 255, 0.04)" },
            }}
          >
            <Logout fontSize="small" />
            Sign out
          </ButtonBase>
        </Box>
      </Box>
      <Box data-testid="settings-content" sx={{ flex: 1, overflowY: "auto", p: 3 }}>
        {tab === "general" && <SectionHeader title="General Settings" description="Customize how Tavelo works for you" />}
        {tab === "audio" && <AudioTab />}
        {tab === "keybinds" && <KeybindsTab />}
        {tab === "account" && <AccountTab />}
      </Box>
    </Box>
  );
}
