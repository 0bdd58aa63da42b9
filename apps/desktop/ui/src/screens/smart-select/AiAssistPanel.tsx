// The AI assist tab of the settings: the model catalogue with downloads, terms, choice and
// removal, and the compute provider, read-ahead, precomputation and cache settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialogPickFolder } from '../../bridge/commands/app';
import {
  segmenterJobCancel,
  segmenterModelDownloadStart,
  segmenterModelLicense,
  segmenterModelRemove,
  segmenterModelsList,
  segmenterPrepareDataset,
} from '../../bridge/commands/segmenter';
import { kSegmenterJobEvent } from '../../bridge/events';
import { errorMessage } from '../../bridge/ipc';
import type { ModelStatus, SegmenterJobEvent } from '../../bridge/types';
import { useEvent } from '../../bridge/use-event';
import type { AiAssistProps } from '../settings/hosted';
import { NumberRow, Row, Section, SwitchRow } from '../settings/fields';
import { useShell } from '../../shell/shell-context';
import { Badge, Button, ProgressBar } from '../../ui';
import { formatSize, placementText, prefetchExplanation, summaryText } from './format';
import { applyJobEvent, kNoProgress, type PanelProgress } from './panel-progress';
import { HeldJobEvents, readAheadJobs } from './read-ahead-jobs';
import {
  activationFailed,
  alreadyDownloaded,
  downloading,
  kAiTexts,
  kProviders,
  placeFiles,
  precomputeProgress,
  readTerms,
} from './texts';

const kProviderNames: Record<string, string> = { auto: 'Automatic', cpu: 'CPU', coreMl: 'CoreML', directMl: 'DirectML', cuda: 'CUDA', tensorRt: 'TensorRT' };

interface Terms {
  model: ModelStatus;
  text: string;
}

export function AiAssistPanel({ smartSelectStatus: status, smartSelectError, onSmartSelectChanged }: AiAssistProps) {
  const { settings } = useShell();
  const app = settings.app ?? {};
  const [models, setModels] = useState<ModelStatus[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [terms, setTerms] = useState<Terms | null>(null);
  const [progress, setProgress] = useState<PanelProgress>(kNoProgress);
  const progressRef = useRef(progress);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const reload = () => {
    segmenterModelsList().then(
      (list) => live.current && setModels(list),
      (failure: unknown) => live.current && setError(errorMessage(failure)),
    );
  };
  useEffect(reload, []);

  const onJobEvent = (event: SegmenterJobEvent) => {
    // The read-ahead's jobs belong to the editor and never show here.
    if (!live.current || readAheadJobs.has(event.jobId)) return;
    const { progress: next, effects } = applyJobEvent(progressRef.current, event);
    progressRef.current = next;
    setProgress(next);
    if (effects.error) setError(effects.error);
    if (effects.reload) reload();
    if (effects.refresh) onSmartSelectChanged();
  };
  const latestOnJobEvent = useRef(onJobEvent);
  latestOnJobEvent.current = onJobEvent;
  const jobEvents = useRef<HeldJobEvents<SegmenterJobEvent> | null>(null);
  jobEvents.current ??= new HeldJobEvents((jobId) => readAheadJobs.has(jobId), (event) => latestOnJobEvent.current(event));
  useEffect(() => () => jobEvents.current?.close(), []);
  useEvent<SegmenterJobEvent>(kSegmenterJobEvent, (event) => jobEvents.current?.deliver(event));

  const accepted = Array.isArray(app.acceptedModelLicenses) ? (app.acceptedModelLicenses as unknown[]) : [];
  const chosen = typeof app.smartSelectModelId === 'string' ? app.smartSelectModelId : null;

  const startDownload = async (model: ModelStatus) => {
    try {
      const jobId = await segmenterModelDownloadStart(model.id);
      if (!live.current) return;
      const downloads = { ...progressRef.current.downloads, [model.id]: progressRef.current.downloads[model.id] ?? { jobId, done: model.bytesOnDisk, total: model.totalBytes } };
      progressRef.current = { ...progressRef.current, downloads };
      setProgress(progressRef.current);
    } catch (failure) {
      if (live.current) setError(errorMessage(failure));
    }
  };

  const showTerms = async (model: ModelStatus) => {
    try {
      const text = await segmenterModelLicense(model.id);
      if (live.current) setTerms({ model, text });
    } catch (failure) {
      if (live.current) setError(errorMessage(failure));
    }
  };

  const download = (model: ModelStatus) => {
    setError(null);
    if (model.licenseRequiresAcceptance && !accepted.includes(model.id)) void showTerms(model);
    else void startDownload(model);
  };

  // The acceptance is saved before the download starts: the download checks it.
  const acceptAndDownload = async (model: ModelStatus) => {
    setTerms(null);
    const ids = accepted.includes(model.id) ? accepted : [...accepted, model.id];
    if (await settings.updateApp({ acceptedModelLicenses: ids })) await startDownload(model);
  };

  const use = async (model: ModelStatus) => {
    await settings.updateApp({ smartSelectModelId: model.id });
    onSmartSelectChanged();
  };

  const remove = async (model: ModelStatus) => {
    setError(null);
    if (chosen === model.id && !(await settings.updateApp({ smartSelectModelId: null }))) return;
    try {
      await segmenterModelRemove(model.id);
    } catch (failure) {
      if (live.current) setError(errorMessage(failure));
    }
    reload();
    onSmartSelectChanged();
  };

  const precompute = async () => {
    setError(null);
    try {
      const jobId = await segmenterPrepareDataset();
      if (!live.current) return;
      progressRef.current = { ...progressRef.current, precompute: progressRef.current.precompute ?? { jobId, done: 0, total: 0 }, summary: null };
      setProgress(progressRef.current);
    } catch (failure) {
      if (live.current) setError(errorMessage(failure));
    }
  };

  const pickFolder = async () => {
    try {
      const folder = await dialogPickFolder();
      if (folder && live.current) setMessage(placeFiles(folder));
    } catch {
      // A picker that could not be shown changes nothing.
    }
  };

  const provider = typeof app.smartSelectProvider === 'string' ? app.smartSelectProvider : 'auto';
  const providers = kProviders.filter((p) => status.availableProviders.includes(p.value));
  const d = status.diagnostics;
  const cacheMb = typeof app.smartSelectCacheMb === 'number' ? app.smartSelectCacheMb : 512;

  return (
    <div class="settings-tab-body smart-assist" data-testid="ai-assist">
      {smartSelectError ? (
        <div class="settings-status-box settings-status-error" role="alert" data-testid="ai-activation-error">
          {activationFailed(smartSelectError)}
        </div>
      ) : null}
      {error ? (
        <div class="settings-status-box settings-status-error" role="alert" data-testid="ai-error">
          {error}
        </div>
      ) : null}
      {message ? (
        <div class="settings-status-box" role="status" data-testid="ai-message">
          {message}
        </div>
      ) : null}
      {terms ? (
        <section class="smart-terms" data-testid="ai-terms" aria-label={terms.model.licenseName}>
          <h4 class="settings-section-title">{terms.model.licenseName}</h4>
          <pre class="smart-terms-text" data-testid="ai-terms-text" tabIndex={0}>
            {terms.text}
          </pre>
          <div class="smart-terms-actions">
            <Button variant="primary" size="sm" data-testid="ai-accept" onClick={() => void acceptAndDownload(terms.model)}>
              {kAiTexts.accept}
            </Button>
            <Button size="sm" data-testid="ai-terms-close" onClick={() => setTerms(null)}>
              {kAiTexts.close}
            </Button>
          </div>
        </section>
      ) : null}
      <Section title={kAiTexts.models}>
        {(models ?? []).map((model) => {
          const running = progress.downloads[model.id];
          const needsTerms = model.licenseRequiresAcceptance && !accepted.includes(model.id);
          return (
            <div key={model.id} class="smart-model" data-testid="ai-model" data-model-id={model.id}>
              <div class="smart-model-text">
                <div class="smart-model-name">
                  <strong>{model.displayName}</strong> <span class="settings-hint">{formatSize(model.totalBytes)}</span>
                </div>
                <p class="settings-row-hint">{model.notes}</p>
                {!model.installed && !running && model.bytesOnDisk > 0 ? (
                  <p class="settings-row-hint" data-testid="ai-resume-note">
                    {alreadyDownloaded(formatSize(model.bytesOnDisk))}
                  </p>
                ) : null}
                {running ? (
                  <div class="smart-model-progress" data-testid="ai-download-progress">
                    <span>{downloading(model.displayName)}</span>
                    <ProgressBar value={running.done} max={running.total} label={downloading(model.displayName)} size="sm" />
                    <span class="settings-hint">{`${formatSize(running.done)} of ${formatSize(running.total)}`}</span>
                  </div>
                ) : null}
              </div>
              <div class="smart-model-actions">
                {running ? (
                  <Button size="sm" onClick={() => void segmenterJobCancel(running.jobId).catch(() => {})}>
                    {kAiTexts.cancel}
                  </Button>
                ) : model.installed ? (
                  <>
                    {chosen === model.id ? (
                      <Badge tone="ok">{kAiTexts.inUse}</Badge>
                    ) : (
                      <Button variant="primary" size="sm" onClick={() => void use(model)}>
                        {kAiTexts.useModel}
                      </Button>
                    )}
                    <Button variant="danger" size="sm" onClick={() => void remove(model)}>
                      {kAiTexts.remove}
                    </Button>
                  </>
                ) : (
                  <>
                    <Button variant="primary" size="sm" onClick={() => download(model)}>
                      {model.bytesOnDisk > 0 ? kAiTexts.resume : kAiTexts.download}
                    </Button>
                    {needsTerms ? (
                      <Button variant="quiet" size="sm" onClick={() => void showTerms(model)}>
                        {readTerms(model.licenseName)}
                      </Button>
                    ) : null}
                  </>
                )}
              </div>
            </div>
          );
        })}
      </Section>
      <Section title={kAiTexts.performance}>
        <Row
          label={kAiTexts.provider}
          hint={
            <>
              <span data-testid="ai-provider-selected">
                {`Running on ${status.activeProvider ?? kProviderNames[d.selectedProvider] ?? d.selectedProvider} · encoder ${placementText(d.encoderPlacement)} · decoder ${placementText(d.decoderPlacement)}`}
              </span>
              {d.fallbackReason ? (
                <span class="smart-warning" role="note" data-testid="ai-fallback">
                  {d.fallbackReason}
                </span>
              ) : null}
            </>
          }
        >
          <select
            class="kvo-input"
            aria-label={kAiTexts.provider}
            data-testid="ai-provider"
            value={provider}
            onChange={(e) => {
              void settings.updateApp({ smartSelectProvider: e.currentTarget.value });
            }}
          >
            {providers.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </Row>
        <SwitchRow
          label={kAiTexts.prefetch}
          hint={prefetchExplanation(status.lastEncodeMs)}
          checked={app.smartSelectPrefetchNeighbours !== false}
          onChange={(checked) => void settings.updateApp({ smartSelectPrefetchNeighbours: checked })}
        />
        <Row
          label={kAiTexts.precompute}
          hint={progress.summary ? summaryText(progress.summary) : undefined}
        >
          {progress.precompute ? (
            <div class="smart-model-progress" data-testid="ai-precompute-progress">
              <ProgressBar value={progress.precompute.done} max={progress.precompute.total} label={kAiTexts.precompute} size="sm" />
              <span class="settings-hint">{precomputeProgress(progress.precompute.done, progress.precompute.total)}</span>
              <Button size="sm" onClick={() => void segmenterJobCancel(progress.precompute!.jobId).catch(() => {})}>
                {kAiTexts.cancelPrecompute}
              </Button>
            </div>
          ) : (
            <Button size="sm" data-testid="ai-precompute" onClick={() => void precompute()}>
              {kAiTexts.precompute}
            </Button>
          )}
        </Row>
        <NumberRow
          label={kAiTexts.cache}
          value={cacheMb}
          min={128}
          max={8192}
          step={128}
          unit="MB"
          rule="atLeast128"
          onSend={(value) => void settings.updateApp({ smartSelectCacheMb: value })}
        />
        <Row label={kAiTexts.installFromFiles}>
          <Button size="sm" data-testid="ai-install-files" onClick={() => void pickFolder()}>
            Choose folder…
          </Button>
        </Row>
      </Section>
    </div>
  );
}
