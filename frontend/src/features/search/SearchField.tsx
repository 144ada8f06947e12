// The frame's search field: a click, typing into it or Ctrl+K (⌘K) anywhere opens the palette.
import { useEffect, useState } from "react";
import { Icon } from "../../shared/ui";
import { SearchPalette } from "./SearchPalette";
import "./search.css";

export function isPaletteShortcut(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "k";
}

export function SearchField() {
  const [open, setOpen] = useState<{ initial: string } | null>(null);

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (!isPaletteShortcut(e)) return;
      e.preventDefault();
      setOpen((o) => o ?? { initial: "" });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <>
      <button
        type="button"
        className="sp-field"
        aria-haspopup="dialog"
        aria-keyshortcuts="Control+K"
        aria-label="Buscar (Ctrl+K)"
        onClick={() => setOpen({ initial: "" })}
        onKeyDown={(e) => {
          // Typing a letter on the focused field starts the search with it.
          if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey && e.key !== " ") {
            e.preventDefault();
            setOpen({ initial: e.key });
          }
        }}
        data-testid="search-field"
      >
        <Icon name="search" size={14} />
        <span className="sp-field-text">Buscar…</span>
        <kbd className="sp-kbd">Ctrl K</kbd>
      </button>
      {open && <SearchPalette initial={open.initial} onClose={() => setOpen(null)} />}
    </>
  );
}
