// The new-session form: model, microphone, system audio and transcription
// language; Start hands the choice to the App.
import { useEffect, useState } from "preact/hooks";
import { Combobox, type ComboboxOption, type ComboboxProps } from "../components/Combobox";
import { WarningIcon } from "../components/Icons";
import { ToggleSwitch } from "../components/ToggleSwitch";
import { DownloadPanel } from "../components/DownloadPanel";
import { ProbePanel } from "../components/ProbePanel";
import { commands, EVENTS, listenAll, type DeviceRow, type ModelEntry } from "../lib/bridge";
import { parseProgress, type ModelProgress } from "../lib/download";
import { useProbeState } from "../lib/useProbeState";
import { formatModelSize } from "../lib/format";
import { useLatest, useMounted } from "../lib/hooks";
import { useI18n } from "../lib/i18n";
import {
  canStart,
  initialModelId,
  isRecommended,
  keepMicrophone,
  needsEncoder,
  rowSizeMb,
  type StartRequest,
  type TranscriptionLanguage,
} from "../lib/setup";

export interface SetupFormProps {
  desktop: boolean;
  onStart: (request: StartRequest) => void;
}

export function SetupForm({ desktop, onStart }: SetupFormProps) {
  const { t } = useI18n();
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [devices, setDevices] = useState<DeviceRow[]>([]);
  const [loading, setLoading] = useState(desktop);
  const [loadFailed, setLoadFailed] = useState(false);
  const [reloadCount, setReloadCount] = useState(0);
  const [selectedModelId, setSelectedModelId] = useState<string | null>(null);
  const [microphone, setMicrophone] = useState<string | null>(null);
  // Off by default: this platform captures no system audio.
  const [systemAudio, setSystemAudio] = useState(false);
  const [language, setLanguage] = useState<TranscriptionLanguage>("auto");
  const loads = useLatest();
  const mounted = useMounted();
  const [downloadingModelId, setDownloadingModelId] = useState<string | null>(null);
  const [downloadFailed, setDownloadFailed] = useState(false);
  const [progressByModel, setProgressByModel] = useState<Record<string, ModelProgress>>({});
  const probe = useProbeState(desktop);

  useEffect(() => {
    if (!desktop) return;
    return listenAll([EVENTS.modelProgress, EVENTS.probeProgress], (name, payload) => {
      if (name === EVENTS.probeProgress) return probe.onPhase(payload);
      const p = parseProgress(payload);
      if (p !== null) setProgressByModel((all) => ({ ...all, [p.modelId]: p }));
    });
  }, []);

  useEffect(() => {
    if (!desktop) return;
    const current = loads.next();
    setLoading(true);
    setLoadFailed(false);
    Promise.all([commands.listModels(), commands.listDevices()]).then(
      ([m, d]) => {
        if (!current()) return;
        setModels(m);
        setDevices(d);
        setSelectedModelId((id) => id ?? initialModelId(m));
        const inputs = d.filter((x) => x.kind === "input").map((x) => x.name);
        setMicrophone((mic) => keepMicrophone(mic, inputs));
        setLoading(false);
      },
      () => {
        if (!current()) return;
        setLoadFailed(true);
        setLoading(false);
      },
    );
  }, [reloadCount]);

  const selected = models.find((m) => m.id === selectedModelId) ?? null;
  const inputs = devices.filter((d) => d.kind === "input");
  const startable = canStart({ desktop, loading, downloading: downloadingModelId !== null, selected });
  const verdict = probe.verdictFor(selectedModelId);
  const notDownloaded = selected !== null && selected.status !== "downloaded";

  // A downloaded selection without its verdict asks for a probe; the backend
  // skips the request while one runs or a fresh verdict exists.
  useEffect(() => {
    if (!desktop || selected === null || selected.status !== "downloaded" || verdict !== null) return;
    commands.startProbe(selected.id).catch(() => {});
  }, [desktop, selectedModelId, selected, verdict]);

  const start = () => {
    if (selectedModelId === null) return;
    onStart({ modelId: selectedModelId, microphone, systemAudio, language });
  };

  const download = async (modelId: string) => {
    setDownloadingModelId(modelId);
    setDownloadFailed(false);
    let failed = false;
    // the list is read again either way: a failed transfer can leave a partial file
    await commands.downloadModel(modelId).catch(() => {
      failed = true;
    });
    try {
      const m = await commands.listModels();
      if (mounted.current) setModels(m);
    } catch {
      failed = true;
    }
    if (!mounted.current) return;
    if (failed) setDownloadFailed(true);
    setDownloadingModelId(null);
    setProgressByModel(({ [modelId]: _, ...rest }) => rest);
  };

  const micOptions: ComboboxOption[] = [
    { value: "", label: t("setup.micDefault") },
    ...inputs.map((d) => ({ value: d.name, label: d.name })),
  ];
  const languageOptions: ComboboxOption[] = [
    { value: "auto", label: t("setup.langAuto") },
    { value: "de", label: t("setup.langDe") },
    { value: "en", label: t("setup.langEn") },
  ];

  return (
    <section aria-labelledby="setup-title" class="mx-auto max-w-col px-6 py-6 w-full space-y-4">
      <h2 id="setup-title" class="text-xl font-semibold">
        {t("setup.title")}
      </h2>

      {!desktop && (
        <div role="status" class="flex gap-2 rounded-md border border-warning/40 bg-warning-surface p-3 text-sm">
          <WarningIcon class="size-icon-xs shrink-0 mt-0.5 text-warning" />
          <p>{t("app.desktopRequired")}</p>
        </div>
      )}

      {loadFailed && (
        <div role="alert" class="flex items-center gap-3 rounded-md border border-danger/40 bg-danger-surface p-3 text-sm">
          <p class="flex-1 text-danger">{t("setup.loadFailed")}</p>
          <button
            type="button"
            onClick={() => setReloadCount((n) => n + 1)}
            class="shrink-0 h-control-sm px-3 rounded-md border border-danger text-danger hover:bg-hover transition-colors focus-ring"
          >
            {t("setup.retry")}
          </button>
        </div>
      )}

      <fieldset>
        <legend id="setup-model-legend" class="text-sm font-medium mb-2">
          {t("setup.model")}
        </legend>
        {models.length === 0 ? (
          <div class="rounded-md border border-dashed border-line bg-raised/40 p-4 text-sm text-muted text-center">
            {loading ? "…" : t("setup.noModels")}
          </div>
        ) : (
          <div role="radiogroup" aria-labelledby="setup-model-legend" class="space-y-2">
            {models.map((m) => (
              <div
                key={m.id}
                class={`rounded-md border transition-colors ${
                  m.id === selectedModelId ? "border-primary bg-primary/10" : "border-subtle bg-surface hover:bg-hover"
                }`}
              >
                <ModelRow model={m} selected={m.id === selectedModelId} onSelect={() => setSelectedModelId(m.id)} />
                {desktop && m.id === selectedModelId && (m.status !== "downloaded" || needsEncoder(m)) && (
                  <DownloadPanel
                    encoder={needsEncoder(m)}
                    running={downloadingModelId === m.id}
                    anyRunning={downloadingModelId !== null}
                    progress={progressByModel[m.id]}
                    failed={downloadFailed}
                    onDownload={() => void download(m.id)}
                  />
                )}
              </div>
            ))}
          </div>
        )}
        {notDownloaded && <p class="mt-2 text-sm text-muted">{t("setup.modelRequired")}</p>}
      </fieldset>

      <div class="rounded-lg border border-subtle bg-surface p-4 space-y-4">
        <ComboField
          id="mic"
          label={t("setup.microphone")}
          value={microphone ?? ""}
          options={micOptions}
          placeholder={t("setup.micDefault")}
          onChange={(v) => setMicrophone(v === "" ? null : v)}
          note={desktop && !loading && inputs.length === 0 ? t("setup.noMics") : null}
        />
        <div class="flex items-center justify-between gap-4">
          <span id="system-audio-label" class="text-sm font-medium">
            {t("setup.systemAudio")}
          </span>
          <ToggleSwitch checked={systemAudio} onChange={setSystemAudio} labelledBy="system-audio-label" />
        </div>
        <ComboField
          id="language"
          label={t("setup.language")}
          value={language}
          options={languageOptions}
          onChange={(v) => setLanguage(v as TranscriptionLanguage)}
        />
      </div>

      {desktop && (
        <ProbePanel
          phase={probe.state.phase}
          verdict={verdict}
          onStartAnyway={start}
          startDisabled={!startable}
          startReason={notDownloaded ? "setup.modelRequired" : null}
        />
      )}

      <button
        type="button"
        disabled={!startable}
        onClick={start}
        class="w-full h-control-lg rounded-md bg-primary-strong text-on-primary font-medium hover:bg-primary-strong-hover transition-colors focus-ring disabled:opacity-50 disabled:cursor-not-allowed"
      >
        {t("setup.start")}
      </button>
    </section>
  );
}

function ComboField(props: ComboboxProps & { label: string; note?: string | null }) {
  const { label, note, ...combo } = props;
  return (
    <div>
      <label id={`${props.id}-label`} for={props.id} class="block text-sm font-medium mb-1">
        {label}
      </label>
      <Combobox {...combo} labelledBy={`${props.id}-label`} />
      {note && <p class="mt-1 text-xs text-muted">{note}</p>}
    </div>
  );
}

// The first line of a model's card: the card itself carries the selection's look.
function ModelRow({ model, selected, onSelect }: { model: ModelEntry; selected: boolean; onSelect: () => void }) {
  const { t } = useI18n();
  const nameId = `model-${model.id}-name`;
  const status =
    model.status === "downloaded"
      ? t("setup.modelDownloaded")
      : model.status === "partial"
        ? t("setup.modelPartial")
        : t("setup.modelNotDownloaded");
  return (
    <div
      role="radio"
      aria-checked={selected}
      aria-labelledby={nameId}
      tabIndex={0}
      onClick={onSelect}
      onKeyDown={(e) => {
        if (e.key === " " || e.key === "Enter") {
          e.preventDefault();
          onSelect();
        }
      }}
      class="flex items-center gap-3 rounded-md px-3 py-2 cursor-pointer focus-ring"
    >
      <span class="kesu-radio-mark rounded-full shrink-0" aria-hidden="true" />
      <div class="flex-1 min-w-0">
        <div class="flex items-center gap-2 min-w-0">
          <span id={nameId} dir="auto" class="truncate text-sm font-medium">
            {model.displayName}
          </span>
          {isRecommended(model.id) && (
            <span class="shrink-0 rounded-full border border-success/40 bg-success-surface px-2 text-badge font-medium text-success">
              {t("setup.modelRecommended")}
            </span>
          )}
        </div>
        {needsEncoder(model) && <p class="text-xs text-warning">{t("setup.encoderMissing")}</p>}
      </div>
      <div class="shrink-0 text-right">
        <div class="text-sm tabular-nums">{formatModelSize(rowSizeMb(model))}</div>
        <div class={`text-xs ${model.status === "downloaded" ? "text-success" : "text-muted"}`}>{status}</div>
      </div>
    </div>
  );
}
