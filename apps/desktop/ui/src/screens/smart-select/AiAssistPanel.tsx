// The AI assist tab of the settings: the model catalogue with downloads, installation from
// files, terms, choice and removal, and the compute provider, read-ahead, precomputation and
// cache settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialogPickFolder } from '../../bridge/commands/app';
import {
  segmenterJobCancel,
  segmenterModelDownloadStart,
  segmenterModelInstallFromFiles,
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
import { Button, ProgressBar, Select } from '../../ui';
import { placementText, prefetchExplanation, summaryText } from './format';
import { installable, ModelRow, type RowNote } from './ModelRow';
import {
  applyJobEvent,
  cancelling,
  downloadStarted,
  followsJob,
  kNoProgress,
  precomputeStarted,
  type PanelProgress,
} from './panel-progress';
import { HeldJobEvents, readAheadJobs } from './read-ahead-jobs';
import { activationFailed, installing, kAiTexts, kProviders, precomputeProgress } from './texts';

const kProviderNames: Record<string, string> = { auto: 'Automatic', cpu: 'CPU', coreMl: 'CoreML', directMl: 'DirectML', cuda: 'CUDA', tensorRt: 'TensorRT' };

interface Terms {
  model: ModelStatus;
  text: string;
}

/** The model's files as they would lie in the folder. */
export const filesIn = (folder: string, model: ModelStatus) => model.fileNames.map((name) => `${folder.replace(/\/+$/, '')}/${name}`);

export function AiAssistPanel({ smartSelectStatus: status, smartSelectError, onSmartSelectChanged }: AiAssistProps) {
  const { settings } = useShell();
  const app = settings.app ?? {};
  const [models, setModels] = useState<ModelStatus[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notes, setNotes] = useState<Readonly<Record<string, RowNote>>>({});
  const [terms, setTerms] = useState<Terms | null>(null);
  const [progress, setProgress] = useState<PanelProgress>(kNoProgress);
  const [installTarget, setInstallTarget] = useState<string | null>(null);
  const progressRef = useRef(progress);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const updateProgress = (next: PanelProgress) => {
    progressRef.current = next;
    setProgress(next);
  };
  const noteFor = (modelId: string, note: RowNote | null) =>
    setNotes((all) => {
      const { [modelId]: _, ...rest } = all;
      return note ? { ...rest, [modelId]: note } : rest;
    });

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
    updateProgress(next);
    if (effects.error && effects.failedModel) noteFor(effects.failedModel, { busy: false, text: effects.error });
    else if (effects.error) setError(effects.error);
    if (effects.reload) reload();
    if (effects.refresh) onSmartSelectChanged();
  };
  const latestOnJobEvent = useRef(onJobEvent);
  latestOnJobEvent.current = onJobEvent;
  const jobEvents = useRef<HeldJobEvents<SegmenterJobEvent> | null>(null);
  jobEvents.current ??= new HeldJobEvents(
    (jobId) => readAheadJobs.has(jobId) || followsJob(progressRef.current, jobId),
    (event) => latestOnJobEvent.current(event),
  );
  useEffect(() => () => jobEvents.current?.close(), []);
  useEvent<SegmenterJobEvent>(kSegmenterJobEvent, (event) => jobEvents.current?.deliver(event));

  const accepted = Array.isArray(app.acceptedModelLicenses) ? (app.acceptedModelLicenses as unknown[]) : [];
  const chosen = typeof app.smartSelectModelId === 'string' ? app.smartSelectModelId : null;

  // A job runs as soon as it is queued: its events, even its last, can come before this answer.
  // They wait until the job is recorded, so that the row follows them in order.
  const startDownload = async (model: ModelStatus) => {
    noteFor(model.id, null);
    const answered = readAheadJobs.asking();
    try {
      const jobId = await segmenterModelDownloadStart(model.id);
      if (live.current) updateProgress(downloadStarted(progressRef.current, model.id, jobId, model.bytesOnDisk, model.totalBytes));
    } catch (failure) {
      if (live.current) noteFor(model.id, { busy: false, text: errorMessage(failure) });
    } finally {
      answered();
    }
  };

  const cancelDownload = (model: ModelStatus) => {
    const running = progressRef.current.downloads[model.id];
    if (!running) return;
    updateProgress(cancelling(progressRef.current, model.id));
    void segmenterJobCancel(running.jobId).catch(() => {});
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

  // The folder's files under the model's file names are copied and checked against their digests.
  const installFromFolder = async (model: ModelStatus) => {
    let folder: string | null;
    try {
      folder = await dialogPickFolder();
    } catch {
      return; // A picker that could not be shown changes nothing.
    }
    if (!folder || !live.current) return;
    noteFor(model.id, { busy: true, text: installing(model.displayName) });
    try {
      await segmenterModelInstallFromFiles(model.id, filesIn(folder, model));
      if (!live.current) return;
      noteFor(model.id, null);
      onSmartSelectChanged();
    } catch (failure) {
      if (live.current) noteFor(model.id, { busy: false, text: errorMessage(failure) });
    }
    reload();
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
    const answered = readAheadJobs.asking();
    try {
      const jobId = await segmenterPrepareDataset();
      if (live.current) updateProgress(precomputeStarted(progressRef.current, jobId));
    } catch (failure) {
      if (live.current) setError(errorMessage(failure));
    } finally {
      answered();
    }
  };

  const candidates = (models ?? []).filter((m) => installable(m) && !progress.downloads[m.id]);
  const target = candidates.find((m) => m.id === installTarget) ?? candidates[0] ?? null;
  const targetNote = target ? notes[target.id] : undefined;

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
        {(models ?? []).map((model) => (
          <ModelRow
            key={model.id}
            model={model}
            running={progress.downloads[model.id]}
            note={notes[model.id]}
            chosen={chosen === model.id}
            needsTerms={model.licenseRequiresAcceptance && !accepted.includes(model.id)}
            onDownload={() => download(model)}
            onCancel={() => cancelDownload(model)}
            onInstall={() => void installFromFolder(model)}
            onShowTerms={() => void showTerms(model)}
            onUse={() => void use(model)}
            onRemove={() => void remove(model)}
          />
        ))}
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
        <Row
          label={kAiTexts.installFromFiles}
          hint={
            targetNote ? (
              <span class={targetNote.busy ? undefined : 'smart-model-error'} data-testid="ai-install-note">
                {targetNote.text}
              </span>
            ) : (
              kAiTexts.installFromFilesHint
            )
          }
        >
          <div class="smart-install">
            <Select
              aria-label={kAiTexts.installModel}
              data-testid="ai-install-model"
              value={target?.id ?? ''}
              disabled={!target}
              onChange={(e) => setInstallTarget(e.currentTarget.value)}
            >
              {candidates.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.displayName}
                </option>
              ))}
            </Select>
            <Button size="sm" data-testid="ai-install-files" disabled={!target || !!targetNote?.busy} onClick={() => target && void installFromFolder(target)}>
              {kAiTexts.chooseFolder}
            </Button>
          </div>
        </Row>
      </Section>
    </div>
  );
}
