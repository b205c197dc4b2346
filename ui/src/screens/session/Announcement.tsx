// The recording announcement: shown before any capture starts, it takes the
// user's acknowledgement that everyone present was told. It covers the whole
// window, opens with the focus on its heading (so a stray Enter cannot
// acknowledge) and no key closes it.
import { useRef } from "preact/hooks";
import { WarningIcon } from "../../components/Icons";
import { LanguageThemeControl, type Theme } from "../../components/LanguageThemeControl";
import { useModalFocus } from "../../components/Modal";
import { useI18n } from "../../lib/i18n";
import { ANNOUNCE_VERSION, announcements } from "../../lib/texts/announce";
import { PRIMARY_BUTTON } from "./styles";

export function AnnouncementScreen(props: {
  busy: boolean;
  theme: Theme;
  onTheme: (t: Theme) => void;
  onAcknowledge: () => void;
  onCancel: () => void;
}) {
  const { t, lang } = useI18n();
  const a = announcements[lang];
  const box = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  useModalFocus(box, heading);
  return (
    <div
      ref={box}
      role="dialog"
      aria-modal="true"
      aria-labelledby="announce-title"
      data-screen="announce"
      class="fixed inset-0 z-50 overflow-y-auto bg-canvas"
    >
      <div class="flex justify-end px-6 pt-4">
        <LanguageThemeControl theme={props.theme} onTheme={props.onTheme} />
      </div>
      <div class="mx-auto max-w-announce px-6 pt-4 pb-8 flex flex-col gap-6">
        <h1 id="announce-title" ref={heading} tabIndex={-1} class="text-2xl font-semibold tracking-tight">
          {a.title}
        </h1>
        <ul class="kesu-bullets space-y-3 pl-6 leading-relaxed">
          {a.points.map((p, i) => (
            <li key={i}>{p}</li>
          ))}
        </ul>
        <div role="note" class="flex gap-3 rounded-md border border-danger/40 bg-danger-surface p-4 text-danger">
          <WarningIcon class="size-icon-xs shrink-0 mt-1" />
          <p class="leading-relaxed">{a.objection}</p>
        </div>
        <div class="flex flex-col gap-2">
          <button
            type="button"
            data-action="acknowledge"
            disabled={props.busy}
            onClick={props.onAcknowledge}
            class={`w-full ${PRIMARY_BUTTON}`}
          >
            {a.acknowledge}
          </button>
          <button
            type="button"
            data-action="cancel"
            disabled={props.busy}
            onClick={props.onCancel}
            class="w-full min-h-control-md px-4 py-2 rounded-md text-muted hover:bg-hover hover:text-foreground transition-colors focus-ring disabled:opacity-50 disabled:cursor-not-allowed"
          >
            {t("announce.cancel")}
          </button>
        </div>
        <p class="text-center text-xs text-faint">
          {a.footnote}
          {" · "}
          {ANNOUNCE_VERSION}
        </p>
      </div>
    </div>
  );
}
