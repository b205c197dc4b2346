// A modal dialog that only its own buttons close: it takes the focus when it
// opens (on `initialFocus`), keeps Tab inside, swallows Escape, and gives the
// focus back to the control that opened it, if that still exists.
import type { ComponentChildren, RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function useModalFocus(box: RefObject<HTMLElement>, initialFocus: RefObject<HTMLElement>) {
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (initialFocus.current ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      const root = box.current;
      if (!root) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        return;
      }
      if (e.key !== "Tab") return;
      const items = [...root.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) {
        e.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      const inside = active instanceof Node && root.contains(active);
      if (e.shiftKey && (active === first || !inside)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !inside)) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (opener && opener.isConnected) opener.focus();
    };
  }, []);
}

// Stacking layers: the announcement and the objection dialogs, the delete
// confirmation, the quit guard (the recording bar shares the top one).
export type Layer = "z-50" | "z-55" | "z-60";

export function Modal(props: {
  layer: Layer;
  labelledBy: string;
  describedBy?: string;
  initialFocus: RefObject<HTMLElement>;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  useModalFocus(box, props.initialFocus);
  return (
    <div class={`fixed inset-0 ${props.layer} flex items-center justify-center bg-scrim p-4`}>
      <div
        ref={box}
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={props.labelledBy}
        aria-describedby={props.describedBy}
        class="w-full max-w-md rounded-lg bg-overlay shadow-lg p-6"
      >
        {props.children}
      </div>
    </div>
  );
}

// A question with a confirming and a safe answer; it opens on the safe one.
export function ConfirmDialog(props: {
  id: string;
  layer: Layer;
  title: string;
  body: string;
  note?: ComponentChildren;
  confirm: string;
  cancel: string;
  confirmClass: string;
  cancelClass: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Modal layer={props.layer} labelledBy={`${props.id}-title`} describedBy={`${props.id}-body`} initialFocus={cancel}>
      <div data-part={props.id}>
        <h2 id={`${props.id}-title`} class="text-lg font-semibold">
          {props.title}
        </h2>
        <p id={`${props.id}-body`} class="mt-2 text-sm leading-relaxed">
          {props.body}
        </p>
        {props.note}
        <div class="mt-6 flex flex-col gap-2">
          <button type="button" data-action={`${props.id}-confirm`} onClick={props.onConfirm} class={props.confirmClass}>
            {props.confirm}
          </button>
          <button type="button" ref={cancel} data-action={`${props.id}-cancel`} onClick={props.onCancel} class={props.cancelClass}>
            {props.cancel}
          </button>
        </div>
      </div>
    </Modal>
  );
}

// Moves the focus to a screen's heading when the screen appears.
export function useFocusOnMount<T extends HTMLElement>(): RefObject<T> {
  const ref = useRef<T>(null);
  useEffect(() => ref.current?.focus(), []);
  return ref;
}
