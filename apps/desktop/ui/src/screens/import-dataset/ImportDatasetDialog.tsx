// "Import Dataset into Project": a further YOLO or COCO dataset joins the open project.
import { useEffect, useRef, useState } from 'preact/hooks';
import { dialogPickFolder } from '../../bridge/commands/app';
import { projectDetectImport, projectImportIntoOpen, projectJobCancel } from '../../bridge/commands/project';
import { kImportProgressEvent, listenEvent } from '../../bridge/events';
import { errorMessage } from '../../bridge/ipc';
import type { DatasetSplit, DetectionCandidate, WorkflowStatus } from '../../bridge/types';
import { kSplitLabels } from '../../ui/labels';
import { useModalFocus } from '../../ui/focus-trap';
import type { DialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { Button, IconButton } from '../../ui/Button';
import { Select, TextInput } from '../../ui/Badge';
import { kWorkflowStatusLabels } from '../../ui/workflow-status';
import { formatLabel } from '../../bridge/formats';
import {
  detectionStatus,
  formFromCandidate,
  importedText,
  importRequest,
  incompatibleText,
  isCocoFormat,
  kChecking,
  kDetectDelayMs,
  kImportFailed,
  kImportFormats,
  kImportSplits,
  kImportStatuses,
  initialForm,
  kNoFolder,
  kPickerFailed,
  kNoSet,
  mismatchWarning,
  pickCandidate,
  progressText,
  type ImportForm,
  type ImportProgress,
} from './model';
import './import-dataset.css';

interface Running {
  jobId: string;
  progress: ImportProgress | null;
  cancelling: boolean;
}

const newJobId = () =>
  typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;

export function ImportDatasetDialog({ onClose }: DialogProps) {
  const shell = useShell();
  const projectFormat = shell.project?.format ?? '';
  const sets = shell.data.reviewSets.value?.sets ?? [];
  const [form, setForm] = useState<ImportForm>(() => initialForm(projectFormat));
  const [checking, setChecking] = useState(false);
  const [detected, setDetected] = useState<{
    picked: DetectionCandidate | null;
    status: string;
    refusals: string[];
  } | null>(null);
  const [running, setRunning] = useState<Running | null>(null);
  const [error, setError] = useState<string | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLInputElement>(null);
  const runningRef = useRef(running);
  runningRef.current = running;
  useModalFocus(card, first, () => {
    if (!runningRef.current) onClose();
  });

  const path = form.path.trim();
  const asked = useRef(0);
  useEffect(() => {
    const token = ++asked.current;
    setDetected(null);
    if (path === '') {
      setChecking(false);
      return;
    }
    setChecking(true);
    const timer = setTimeout(() => {
      projectDetectImport(path).then(
        (detection) => {
          if (token !== asked.current) return;
          const picked = pickCandidate(detection.candidates, projectFormat);
          if (picked) setForm((f) => formFromCandidate(f, picked));
          setDetected({ picked, status: detectionStatus(picked), refusals: detection.refusals ?? [] });
          setChecking(false);
        },
        () => {
          if (token !== asked.current) return;
          setDetected({ picked: null, status: detectionStatus(null), refusals: [] });
          setChecking(false);
        },
      );
    }, kDetectDelayMs);
    return () => {
      clearTimeout(timer);
      asked.current++;
    };
  }, [path, projectFormat]);

  const set = <K extends keyof ImportForm>(key: K, value: ImportForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const incompatible = incompatibleText(projectFormat, form.format);
  const warning = incompatible ? null : mismatchWarning(form.format, detected?.picked ?? null);
  const finishing = running?.progress?.phase === 'finish';

  const start = async () => {
    const request = importRequest(form);
    if (!request) {
      setError(kNoFolder);
      return;
    }
    const jobId = newJobId();
    setError(null);
    setRunning({ jobId, progress: null, cancelling: false });
    let unlisten: (() => void) | null = null;
    try {
      unlisten = await listenEvent<ImportProgress & { jobId: string }>(kImportProgressEvent, (event) => {
        if (event.jobId !== jobId) return;
        setRunning((r) => (r && r.jobId === jobId ? { ...r, progress: { phase: event.phase, done: event.done, total: event.total } } : r));
      });
      const outcome = await projectImportIntoOpen(request, jobId);
      onClose();
      shell.replaceProject(outcome.summary);
      shell.raise('data', 'sync');
      void shell.data.reloadStats(true);
      void shell.data.reloadReviewSets();
      shell.showToast(importedText(outcome.imagesImported, outcome.annotationsImported));
    } catch (failure) {
      setError(errorMessage(failure) || kImportFailed);
      setRunning(null);
    } finally {
      unlisten?.();
    }
  };

  const cancel = () => {
    if (!running) {
      onClose();
      return;
    }
    setRunning({ ...running, cancelling: true });
    projectJobCancel(running.jobId).catch(() => {});
  };

  const browse = async () => {
    try {
      const picked = await dialogPickFolder();
      if (picked) set('path', picked);
    } catch (failure) {
      const message = failure == null ? '' : errorMessage(failure);
      setError(message.trim() ? message : kPickerFailed);
    }
  };

  const coco = isCocoFormat(form.format);
  const field = (label: string, key: 'imagesPath' | 'labelsPath' | 'yamlPath' | 'cocoPath') => (
    <label class="kid-field">
      <span>{label}</span>
      <TextInput value={form[key]} disabled={!!running} onInput={(e) => set(key, e.currentTarget.value)} />
    </label>
  );

  return (
    <div
      class="kvo-modal-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget && !running) onClose();
      }}
    >
      <div ref={card} class="kvo-modal-card kid-card" role="dialog" aria-modal="true" aria-labelledby="kid-title" data-testid="import-dataset-dialog">
        <header class="kid-head">
          <h2 id="kid-title">Import Dataset into Project</h2>
          <IconButton icon="close" label="Close" disabled={!!running} onClick={onClose} />
        </header>
        <label class="kid-field">
          <span>Dataset folder</span>
          <span class="kid-row">
            <input
              ref={first}
              class="kvo-input"
              value={form.path}
              disabled={!!running}
              placeholder="/path/to/dataset"
              onInput={(e) => set('path', e.currentTarget.value)}
            />
            <Button disabled={!!running} onClick={() => void browse()}>
              Browse…
            </Button>
          </span>
        </label>
        <p class="kid-status" role="status">
          {path === '' ? kNoFolder : checking ? kChecking : (detected?.status ?? '')}
        </p>
        {!checking && detected?.refusals.length ? (
          <ul class="kid-refusals" data-testid="import-refusals">
            {detected.refusals.map((reason) => (
              <li key={reason}>{reason}</li>
            ))}
          </ul>
        ) : null}
        <label class="kid-field">
          <span>Format</span>
          <Select value={form.format} disabled={!!running} onChange={(e) => set('format', e.currentTarget.value)}>
            {kImportFormats.map((format) => (
              <option key={format} value={format}>
                {formatLabel(format)}
              </option>
            ))}
          </Select>
        </label>
        {incompatible ? <p class="kid-problem kvo-tone-danger">{incompatible}</p> : null}
        {warning ? <p class="kid-problem kvo-tone-warning">{warning}</p> : null}
        <div class="kid-grid">
          {field('Images subfolder', 'imagesPath')}
          {coco ? field('COCO annotations', 'cocoPath') : field('Labels subfolder', 'labelsPath')}
          {coco ? null : field('YAML file', 'yamlPath')}
        </div>
        <div class="kid-grid">
          <label class="kid-field">
            <span>Review status of new images</span>
            <Select value={form.status} disabled={!!running} onChange={(e) => set('status', e.currentTarget.value as WorkflowStatus)}>
              {kImportStatuses.map((status) => (
                <option key={status} value={status}>
                  {kWorkflowStatusLabels[status]}
                </option>
              ))}
            </Select>
          </label>
          <label class="kid-field">
            <span>Split</span>
            <Select value={form.split} disabled={!!running} onChange={(e) => set('split', e.currentTarget.value as DatasetSplit)}>
              {kImportSplits.map((split) => (
                <option key={split} value={split}>
                  {kSplitLabels[split]}
                </option>
              ))}
            </Select>
          </label>
          {sets.length > 0 ? (
            <label class="kid-field">
              <span>Review set</span>
              <Select value={form.reviewSetId} disabled={!!running} onChange={(e) => set('reviewSetId', e.currentTarget.value)}>
                <option value="">{kNoSet}</option>
                {sets.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
              </Select>
            </label>
          ) : null}
        </div>
        {running ? (
          <div class="kid-progress" role="status" data-testid="import-progress">
            <span>{progressText(running.progress, running.cancelling)}</span>
            <progress
              max={finishing ? 1 : Math.max(1, running.progress?.total ?? 0)}
              value={finishing ? 1 : (running.progress?.done ?? 0)}
            />
          </div>
        ) : null}
        {error ? (
          <p class="kid-problem kvo-tone-danger" role="alert">
            {error}
          </p>
        ) : null}
        <footer class="kid-foot">
          <Button variant="quiet" disabled={!!running && (running.cancelling || finishing)} onClick={cancel}>
            Cancel
          </Button>
          <Button
            variant="primary"
            disabled={!!running || path === '' || checking || incompatible !== null}
            loading={!!running}
            onClick={() => void start()}
          >
            Import into Project
          </Button>
        </footer>
      </div>
    </div>
  );
}
