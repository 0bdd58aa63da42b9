// The export dialog: compose an export of the open project, see what it would hold, run it.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { dialogPickFolder, dialogPickSaveFile } from '../../bridge/commands/app';
import { errorMessage } from '../../bridge/ipc';
import { useModalFocus } from '../../ui/focus-trap';
import type { DialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { Button, IconButton } from '../../ui';
import { ExportFormView } from './ExportForm';
import { ExportDoneView, ExportErrorView, ExportProgressView } from './ExportOutcome';
import { ExportSummary } from './ExportSummary';
import {
  archiveDefaultName,
  canStartExport,
  configOf,
  datasetNameOf,
  defaultFormat,
  destinationName,
  initialForm,
  kPatternCommitMs,
  randomSeed,
  stepOf,
  type ExportForm,
} from './model';
import { useDestinationCheck, useExportJob, usePreflight } from './use-export';
import './export.css';

export function ExportDialog({ onClose }: DialogProps) {
  const shell = useShell();
  const project = shell.project;
  // A local copy is named after the shared folder it came from.
  const datasetName = datasetNameOf(project?.remoteRoot || project?.datasetRoot);
  shell.data.useStatsDemand();
  const qcTagCounts = shell.data.stats.value?.countsByQcTag ?? [];

  const [form, setForm] = useState<ExportForm>(() => initialForm(defaultFormat(project?.format), randomSeed()));
  const [poseEdited, setPoseEdited] = useState(false);
  const [nameEdited, setNameEdited] = useState(false);
  const [patternText, setPatternText] = useState(form.pattern);
  const set = (change: Partial<ExportForm>) => setForm((f) => ({ ...f, ...change }));

  const preflight = usePreflight(form, poseEdited, set);
  const destination = useDestinationCheck(form);
  const { job, start, cancel, backToForm } = useExportJob();
  const step = stepOf(job);

  // "Name" follows each new suggestion until the user types in it.
  const suggested = preflight.result?.suggestedName ?? null;
  useEffect(() => {
    if (suggested !== null && !nameEdited) set({ folderName: suggested });
  }, [suggested, nameEdited]);

  const commitTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const patternRef = useRef(patternText);
  patternRef.current = patternText;
  const commitPattern = () => {
    if (commitTimer.current) clearTimeout(commitTimer.current);
    commitTimer.current = null;
    set({ pattern: patternRef.current });
  };
  const onPatternInput = (text: string) => {
    setPatternText(text);
    if (commitTimer.current) clearTimeout(commitTimer.current);
    commitTimer.current = setTimeout(commitPattern, kPatternCommitMs);
  };
  useEffect(() => () => {
    if (commitTimer.current) clearTimeout(commitTimer.current);
  }, []);
  const patternPending = form.groupTiles && patternText !== form.pattern;

  const runningRef = useRef(job.running);
  runningRef.current = job.running;
  const close = () => {
    if (runningRef.current) cancel();
    shell.raise('data');
    onClose();
  };
  const closeDirectly = () => {
    shell.raise('data');
    onClose();
  };

  const card = useRef<HTMLDivElement>(null);
  // The header's close button takes the focus first; one object, so the focus is moved once.
  const closeButton = useMemo(
    () => ({
      get current() {
        return card.current?.querySelector<HTMLElement>('.kx-close') ?? null;
      },
    }),
    [],
  );
  useModalFocus(card, closeButton, () => {
    // A pinned information tip takes the first Escape.
    const pinned = document.querySelector<HTMLButtonElement>('.kvo-infotip-button[aria-expanded="true"]');
    if (pinned && card.current?.contains(pinned)) pinned.click();
    else close();
  });

  const choose = async () => {
    try {
      if (form.saveAs === 'folder') {
        const picked = await dialogPickFolder();
        if (picked) set({ parentDir: picked });
      } else {
        const picked = await dialogPickSaveFile(archiveDefaultName(suggested, datasetName, form.format));
        if (picked) set({ archivePath: picked });
      }
    } catch (failure) {
      shell.showToast(errorMessage(failure));
    }
  };

  const config = configOf(form);
  const enabled = canStartExport({
    form,
    preflight: preflight.result,
    check: destination.check,
    checking: destination.checking,
    preflightPending: preflight.pending,
    patternPending,
  });

  return (
    <div
      class="kvo-modal-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div
        ref={card}
        class="kvo-modal-card kx-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="kx-title"
        data-testid="export-dialog"
        data-step={step}
      >
        <header class="kx-head">
          <h2 id="kx-title">Export dataset</h2>
          <IconButton icon="close" label="Close" class="kx-close" onClick={close} />
        </header>
        {step === 'running' ? (
          <ExportProgressView progress={job.progress} onCancel={cancel} />
        ) : step === 'done' && job.manifest ? (
          <ExportDoneView manifest={job.manifest} destination={destinationName(form)} onDone={closeDirectly} />
        ) : step === 'error' ? (
          <ExportErrorView message={job.error ?? ''} onClose={closeDirectly} onBack={backToForm} />
        ) : (
          <>
            <div class="kx-body">
              <ExportFormView
                form={form}
                set={set}
                qcTagCounts={qcTagCounts}
                preflight={preflight.result}
                poseEdited={poseEdited}
                onPoseTyped={(change) => {
                  setPoseEdited(true);
                  set(change);
                }}
                patternText={patternText}
                onPatternInput={onPatternInput}
                commitPattern={commitPattern}
                onNameTyped={(folderName) => {
                  setNameEdited(true);
                  set({ folderName });
                }}
                onChoose={() => void choose()}
              />
              <ExportSummary
                form={form}
                preflight={preflight.result}
                error={preflight.error}
                pending={preflight.pending}
                check={destination.check}
                checking={destination.checking}
              />
            </div>
            <footer class="kx-foot">
              <Button variant="quiet" onClick={closeDirectly}>
                Cancel
              </Button>
              <Button variant="primary" disabled={!enabled} onClick={() => config && void start(config)}>
                Export
              </Button>
            </footer>
          </>
        )}
      </div>
    </div>
  );
}
