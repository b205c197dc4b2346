// Asks before the window closes while a session records or finishes.
import { ConfirmDialog } from "../../components/Modal";
import { useI18n } from "../../lib/i18n";
import type { View } from "../../session/flow";
import { quitGuardTexts } from "../../session/screens";
import { DANGER_BUTTON, QUIET_BUTTON } from "./styles";

export function QuitGuard(props: { view: View; saved: boolean; blocked: boolean; onConfirm: () => void; onCancel: () => void }) {
  const { t } = useI18n();
  const q = quitGuardTexts(props.view, props.saved, props.blocked);
  return (
    <ConfirmDialog
      id="quit"
      layer="z-60"
      title={t("quit.title")}
      body={t(q.body)}
      note={
        q.blocked && (
          <p role="alert" data-part="quit-blocked" class="mt-3 text-sm text-danger">
            {t("quit.blocked")}
          </p>
        )
      }
      confirm={t(q.confirm)}
      cancel={t("quit.cancel")}
      confirmClass={`w-full ${DANGER_BUTTON}`}
      cancelClass={`w-full ${QUIET_BUTTON}`}
      onConfirm={props.onConfirm}
      onCancel={props.onCancel}
    />
  );
}
