import Button from "@mui/material/Button";
import Chip from "@mui/material/Chip";
import Dialog from "@mui/material/Dialog";
import IconButton from "@mui/material/IconButton";
import MenuItem from "@mui/material/MenuItem";
import Select from "@mui/material/Select";
import TextField from "@mui/material/TextField";
import { ThemeProvider } from "@mui/material/styles";
import { cleanup, render, screen } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { theme } from "./theme";

afterEach(cleanup);

function inTheme(element: ReactElement) {
  return render(<ThemeProvider theme={theme}>{element}</ThemeProvider>);
}

// The component overrides only work when they sit under the slot names the kit really uses, so
// these look at what the rendered controls end up with rather than at the theme object.
describe("the theme's controls", () => {
  it.each([
    {
      what: "a button",
      element: <Button>Save</Button>,
      find: () => screen.getByRole("button"),
      style: { textTransform: "none", boxShadow: "none", padding: "8px 18px", fontSize: "13px", borderRadius: "8px" },
    },
    {
      what: "a small button",
      element: <Button size="small">Save</Button>,
      find: () => screen.getByRole("button"),
      style: { padding: "6px 14px", fontSize: "12px" },
    },
    {
      what: "an icon button",
      element: <IconButton aria-label="gear">x</IconButton>,
      find: () => screen.getByRole("button"),
      style: { padding: "6px", borderRadius: "8px" },
    },
    {
      what: "a small icon button",
      element: <IconButton size="small" aria-label="gear">x</IconButton>,
      find: () => screen.getByRole("button"),
      style: { padding: "4px" },
    },
    {
      what: "a chip",
      element: <Chip label="Sales" />,
      find: () => screen.getByText("Sales").parentElement!,
      style: { height: "26px", fontSize: "12px", borderRadius: "6px" },
    },
    {
      what: "a small chip",
      element: <Chip size="small" label="Sales" />,
      find: () => screen.getByText("Sales").parentElement!,
      style: { height: "22px", fontSize: "11px" },
    },
    {
      what: "a select",
      element: (
        <Select value="a">
          <MenuItem value="a">Alpha</MenuItem>
        </Select>
      ),
      find: () => screen.getByRole("combobox"),
      style: { padding: "8px 14px", fontSize: "13px" },
    },
  ])("$what", ({ element, find, style }) => {
    inTheme(element);
    const computed = getComputedStyle(find());
    for (const [property, value] of Object.entries(style)) {
      expect(computed.getPropertyValue(property.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)), property).toBe(value);
    }
  });

  // The test DOM folds a later shorthand into an earlier longhand, so for the input's padding the
  // declarations of its own rule are read in order, as a browser applies them.
  it("pads text field inputs 10 by 14 pixels", () => {
    inTheme(<TextField label="Title" />);
    const input = screen.getByRole("textbox");
    const generated = [...input.classList].find((name) => name.startsWith("css-"))!;
    const opening = `.${generated}{`;
    const rule = [...document.querySelectorAll("style")]
      .map((style) => style.textContent ?? "")
      .find((text) => text.startsWith(opening))
      ?.slice(opening.length)
      .split("}")[0];
    expect(rule, "the input's generated rule").toBeDefined();
    const paddings = rule!.split(";").filter((declaration) => /^padding(-[a-z]+)?:/.test(declaration));
    expect(paddings.at(-1)).toBe("padding:10px 14px");
  });

  it("makes text fields small and outlined unless told otherwise", () => {
    inTheme(<TextField label="Title" />);
    const root = screen.getByRole("textbox").parentElement!;
    expect(root.className).toContain("MuiOutlinedInput-root");
    expect(root.className).toContain("MuiInputBase-sizeSmall");
  });

  it("draws dialogs on the paper tone without the elevation overlay", () => {
    inTheme(
      <Dialog open>
        <span>Rename</span>
      </Dialog>,
    );
    const paper = screen.getByRole("dialog");
    const computed = getComputedStyle(paper);
    expect(computed.backgroundColor).toBe("rgb(26, 26, 31)");
    expect(computed.backgroundImage).toBe("none");
    expect(computed.borderRadius).toBe("12px");
  });
});
