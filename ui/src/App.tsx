// The App: decides once whether it runs in the desktop shell, holds the
// session flow (which screen shows, which session is current, how the last
// one ended) and composes the screens of the current view.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Header } from "./components/Header";
import type { Theme } from "./components/LanguageThemeControl";
import { detectDesktop, invoke, listen } from "./lib/bridge";
import { useI18n } from "./lib/i18n";
import { AboutPanel } from "./screens/AboutPanel";
import { PastMeetings } from "./screens/PastMeetings";
import { SetupForm } from "./screens/SetupForm";
import { AnnouncementScreen } from "./screens/session/Announcement";
import { FinishingPanel, LiveScreen, PersistenceWarning, RecordingBar } from "./screens/session/Live";
import { DiscardedScreen, FailedScreen, FinalScreen } from "./screens/session/Outcome";
import { QuitGuard } from "./screens/session/QuitGuard";
import { SessionFlow } from "./session/flow";

export type { View } from "./session/flow";

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
}

export function App() {
  const [desktop] = useState(detectDesktop);
  const { t } = useI18n();
  const flow = useMemo(() => new SessionFlow({ bridge: desktop ? { invoke, listen } : null }), []);
  const [, redraw] = useState(0);
  useEffect(() => {
    const off = flow.subscribe(() => redraw((n) => n + 1));
    flow.attach();
    return () => {
      off();
      flow.detach();
    };
  }, []);
  const s = flow.state;
  useEffect(() => applyTheme(s.theme), [s.theme]);

  // Raised on every entry to "setup", so its screens start afresh each time.
  const setupEntry = useRef(0);
  const lastView = useRef(s.view);
  if (s.view === "setup" && lastView.current !== "setup") setupEntry.current++;
  lastView.current = s.view;

  const onTheme = (theme: Theme) => flow.setTheme(theme);
  const header = <Header theme={s.theme} onTheme={onTheme} />;
  const unsaved = !s.persistence.available;
  const guard = s.quitGuardOpen && (s.view === "live" || s.view === "finishing") && (
    <QuitGuard
      view={s.view}
      saved={s.persistence.available}
      blocked={s.quitBlocked}
      onConfirm={() => void flow.quitConfirm()}
      onCancel={() => flow.quitCancel()}
    />
  );
  const objection = {
    confirmOpen: s.confirmOpen,
    onObject: () => flow.openObjectConfirm(),
    onConfirmObjection: () => void flow.confirmObjection(),
    onCancelObjection: () => flow.cancelObjectConfirm(),
  };

  switch (s.view) {
    case "announce":
      return (
        <AnnouncementScreen
          busy={s.starting}
          theme={s.theme}
          onTheme={onTheme}
          onAcknowledge={() => void flow.acknowledge()}
          onCancel={() => flow.cancelAnnounce()}
        />
      );
    case "live":
      return (
        <>
          {s.recordingStartedAtMs !== null && <RecordingBar startedAtMs={s.recordingStartedAtMs} />}
          <div class={s.recordingStartedAtMs !== null ? "kesu-below-bar h-screen flex flex-col" : "h-screen flex flex-col"}>
            {unsaved && <PersistenceWarning phase="live" reason={s.persistence.error} />}
            <LiveScreen
              segments={s.liveSegments}
              micActive={s.sources.micActive}
              systemActive={s.sources.systemActive}
              stopping={s.stopping}
              onStop={() => flow.stop()}
              {...objection}
            />
          </div>
          {guard}
        </>
      );
    case "finishing":
      return (
        <>
          {unsaved && <PersistenceWarning phase="finishing" reason={s.persistence.error} />}
          <FinishingPanel progress={s.drainProgress} {...objection} />
          {guard}
        </>
      );
    case "final":
      return (
        <div class="min-h-screen flex flex-col gap-2">
          {header}
          {unsaved && <PersistenceWarning phase="final" reason={s.persistence.error} />}
          <FinalScreen
            segments={s.finalSegments}
            completeness={s.completeness}
            copied={s.copied}
            onCopy={() => void flow.copyFinal(t)}
            onNewSession={() => flow.fullReset()}
          />
        </div>
      );
    case "discarded":
      return (
        <div class="min-h-screen flex flex-col gap-2">
          {header}
          <DiscardedScreen
            pending={s.objectionPending}
            failed={s.objectionFailed}
            outcome={s.objectionOutcome}
            onNewSession={() => flow.fullReset()}
          />
        </div>
      );
    case "failed":
      return (
        <div class="min-h-screen flex flex-col gap-2">
          {header}
          <FailedScreen message={s.failureMessage} onBack={() => flow.fullReset()} />
        </div>
      );
    default:
      return (
        <div class="min-h-screen flex flex-col gap-2">
          {header}
          <main key={setupEntry.current} data-screen="setup" class="flex flex-col">
            <div hidden={s.openMeetingId !== null}>
              <SetupForm desktop={desktop} onStart={(choice) => flow.start(choice)} />
            </div>
            <PastMeetings desktop={desktop} openMeetingId={s.openMeetingId} onOpenMeeting={(id) => flow.setOpenMeeting(id)} />
            <AboutPanel />
          </main>
        </div>
      );
  }
}
