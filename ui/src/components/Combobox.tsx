// A select field: a button that opens a list box of options, usable with the
// pointer or the keyboard (arrows, Home/End, Enter/Space, Escape, Tab and
// typeahead).
import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { useI18n } from "../lib/i18n";
import { isTypeaheadKey, typeahead, type TypeaheadBuffer } from "../lib/typeahead";
import { CheckIcon, ChevronDownIcon } from "./Icons";

export interface ComboboxOption {
  value: string;
  label: string;
}

export interface ComboboxProps {
  id: string;
  value: string;
  options: readonly ComboboxOption[];
  onChange: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  /** id of the element that names the field */
  labelledBy?: string;
}

let instances = 0;

export function Combobox({ id, value, options, onChange, placeholder, disabled = false, labelledBy }: ComboboxProps) {
  const { t } = useI18n();
  const [uid] = useState(() => `cb${++instances}`);
  const [open, setOpen] = useState(false);
  const [active, setActiveState] = useState(0);
  // Handlers read the highlight from here: two keys can arrive before a render.
  const activeRef = useRef(0);
  const setActive = (i: number) => {
    activeRef.current = i;
    setActiveState(i);
  };
  const [mode, setMode] = useState<"keyboard" | "pointer">("pointer");
  const typed = useRef<TypeaheadBuffer>({ text: "", at: null });
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);

  const listId = `${id}-listbox`;
  const optionId = (i: number) => `${uid}-option-${i}`;
  const selectedIndex = options.findIndex((o) => o.value === value);
  const selected = selectedIndex >= 0 ? options[selectedIndex] : null;

  const openList = (how: "keyboard" | "pointer") => {
    if (disabled) return;
    setMode(how);
    setActive(selectedIndex >= 0 ? selectedIndex : 0);
    setOpen(true);
  };
  const close = (focusButton: boolean) => {
    setOpen(false);
    if (focusButton) button.current?.focus();
  };
  const choose = (i: number) => {
    const o = options[i];
    if (!o) return;
    onChange(o.value);
    close(true);
  };

  // Focus moves into the list when it opens; the active option stays in view.
  useEffect(() => {
    if (open) list.current?.focus();
  }, [open]);
  useEffect(() => {
    if (!open || options.length === 0) return;
    document.getElementById(optionId(active))?.scrollIntoView({ block: "nearest" });
  }, [open, active, options.length]);

  // A mouse press outside the control closes the list.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [open]);

  const onButtonKey = (e: JSX.TargetedKeyboardEvent<HTMLButtonElement>) => {
    if (open) {
      if (e.key === "Escape") {
        e.preventDefault();
        close(false);
      }
      return;
    }
    if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
      e.preventDefault();
      openList("keyboard");
    }
  };

  const onListKey = (e: JSX.TargetedKeyboardEvent<HTMLUListElement>) => {
    setMode("keyboard");
    const n = options.length;
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        if (n) setActive((activeRef.current + 1) % n);
        return;
      case "ArrowUp":
        e.preventDefault();
        if (n) setActive((activeRef.current - 1 + n) % n);
        return;
      case "Home":
        e.preventDefault();
        setActive(0);
        return;
      case "End":
        e.preventDefault();
        if (n) setActive(n - 1);
        return;
      case "Enter":
      case " ":
        e.preventDefault();
        choose(activeRef.current);
        return;
      case "Escape":
        e.preventDefault();
        close(true);
        return;
      case "Tab":
        // focus the button first, so the key moves on from there as usual
        close(true);
        return;
    }
    if (isTypeaheadKey(e)) {
      e.preventDefault();
      const r = typeahead(typed.current, e.key, Date.now(), options.map((o) => o.label), activeRef.current);
      typed.current = r.buffer;
      setActive(r.active);
    }
  };

  return (
    <div ref={root} class="relative w-full">
      <button
        ref={button}
        id={id}
        type="button"
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-labelledby={labelledBy}
        disabled={disabled}
        onClick={() => (open ? close(false) : openList("pointer"))}
        onKeyDown={onButtonKey}
        class="flex w-full items-center gap-2 h-control-md px-3 rounded-md border border-subtle bg-raised text-sm text-left focus-ring disabled:opacity-50 disabled:cursor-not-allowed"
      >
        <span dir="auto" class={`flex-1 min-w-0 truncate ${selected ? "" : "text-muted"}`}>
          {selected ? selected.label : (placeholder ?? "")}
        </span>
        <ChevronDownIcon class="size-icon-xs shrink-0 text-muted" />
      </button>
      {open && (
        <ul
          ref={list}
          id={listId}
          role="listbox"
          tabIndex={-1}
          aria-labelledby={id}
          aria-activedescendant={options.length ? optionId(active) : undefined}
          onKeyDown={onListKey}
          class="absolute left-0 z-45 mt-1 w-full min-w-32 max-h-96 overflow-y-auto rounded-md border border-subtle bg-overlay shadow-menu p-1 text-sm"
        >
          {options.length === 0 ? (
            <li class="px-2 py-1.5 text-muted cursor-default">{t("common.noOptions")}</li>
          ) : (
            options.map((o, i) => (
              <li
                key={`${i}:${o.value}`}
                id={optionId(i)}
                role="option"
                aria-selected={o.value === value}
                onMouseMove={() => {
                  if (active !== i || mode !== "pointer") {
                    setMode("pointer");
                    setActive(i);
                  }
                }}
                onClick={() => choose(i)}
                class={`flex items-center gap-2 px-2 py-1.5 rounded cursor-pointer ${
                  i === active ? "bg-hover" : ""
                } ${i === active && mode === "keyboard" ? "ring-inset-primary" : ""}`}
              >
                <span dir="auto" class="flex-1 min-w-0 truncate">{o.label}</span>
                {o.value === value && <CheckIcon class="size-icon-xs shrink-0 text-primary" />}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}
