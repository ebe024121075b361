import Tooltip from "@mui/material/Tooltip";
import { useEffect, useState, type ReactElement } from "react";

/**
 * A tooltip that lives no longer than the pointer over its control or the focus on it. The kit's
 * own closes only on a pointer that leaves or a focus that goes; a control that moves away from a
 * still pointer (the window folding to its bar or opening out of it) or that changes its meaning
 * under it would keep it. So it also closes when the window changes size and when its text
 * changes: the new text shows when the pointer or the focus comes again.
 */
export function Hint({ title, children }: { title: string; children: ReactElement }) {
  const [open, setOpen] = useState(false);
  const [shownTitle, setShownTitle] = useState(title);
  if (shownTitle !== title) {
    setShownTitle(title);
    setOpen(false);
  }
  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    return () => {
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
    };
  }, [open]);
  return (
    <Tooltip title={title} open={open} onOpen={() => setOpen(true)} onClose={() => setOpen(false)}>
      {children}
    </Tooltip>
  );
}
