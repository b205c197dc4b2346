// The App: decides once whether it runs in the desktop shell, holds the view
// and the appearance, hears the backend's session events and composes the
// screens of the current view.
import { useEffect, useRef, useState } from "preact/hooks";
import { Header } from "./components/Header";
import type { Theme } from "./components/LanguageThemeControl";
import { detectDesktop, EVENTS, listen, type UnlistenFn } from "./lib/bridge";
import type { StartRequest } from "./lib/setup";
import { AboutPanel } from "./screens/AboutPanel";
import { SetupForm } from "./screens/SetupForm";

export type View = "setup" | "announce" | "live" | "finishing" | "final" | "discarded" | "failed";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The payload's session id, or null when the payload has the wrong shape. */
export function payloadSession(payload: unknown): string | null {
  return isObject(payload) && typeof payload.sessionId === "string" ? payload.sessionId : null;
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
}

export function App() {
  const [desktop] = useState(detectDesktop);
  const [view, setView] = useState<View>("setup");
  const [theme, setTheme] = useState<Theme>("system");
  // Raised on every entry to "setup", so its screens start afresh each time.
  const [setupEntry, setSetupEntry] = useState(0);
  const [startArgs, setStartArgs] = useState<StartRequest | null>(null);
  const [openMeetingId, setOpenMeetingId] = useState<string | null>(null);
  const currentSessionId = useRef<string | null>(null);

  useEffect(() => applyTheme(theme), [theme]);

  const enterView = (next: View) => {
    if (next === "setup") setSetupEntry((n) => n + 1);
    setView(next);
  };

  // Event handlers read the state current when they run, through these refs.
  const onEvent = useRef<Record<string, (payload: Record<string, unknown>) => void>>({});
  onEvent.current = {
    [EVENTS.transcriptSegment]: () => {},
    [EVENTS.drainProgress]: () => {},
    [EVENTS.sessionState]: () => {},
    [EVENTS.trayObject]: () => {},
  };

  useEffect(() => {
    if (!desktop) return;
    let gone = false;
    const handles: UnlistenFn[] = [];
    for (const name of [EVENTS.transcriptSegment, EVENTS.drainProgress, EVENTS.sessionState, EVENTS.trayObject]) {
      listen(name, (payload) => {
        // a payload of the wrong shape is dropped; the next one still counts
        if (payloadSession(payload) === null) return;
        onEvent.current[name]?.(payload as Record<string, unknown>);
      }).then(
        (unlisten) => {
          if (gone) void unlisten().catch(() => {});
          else handles.push(unlisten);
        },
        () => {},
      );
    }
    return () => {
      gone = true;
      for (const unlisten of handles) void unlisten().catch(() => {});
    };
  }, []);

  if (view === "setup") {
    return (
      <div class="min-h-screen flex flex-col gap-2">
        <Header theme={theme} onTheme={setTheme} />
        <main key={setupEntry} class="flex flex-col">
          <div hidden={openMeetingId !== null}>
            <SetupForm desktop={desktop} onStart={setStartArgs} />
          </div>
          {/* past meetings: given desktop, openMeetingId and onOpenMeeting={setOpenMeetingId} */}
          <AboutPanel />
        </main>
      </div>
    );
  }
  // the screens of the session road come here
  return null;
}
