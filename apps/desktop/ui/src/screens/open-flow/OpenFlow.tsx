// The whole window while no project is open: from the choice of a folder to an open project.
import type { JSX } from 'preact';
import { useCallback, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { appSettingsGet, dialogPickFolder } from '../../bridge/commands/app';
import { projectImportStart, projectJobCancel, projectOpenStart } from '../../bridge/commands/project';
import { mirrorList, syncJobCancel, syncProbeRemote, syncPullStart } from '../../bridge/commands/sync';
import { onProjectJob, subscribeForLifetime } from '../../bridge/events';
import { errorCode, errorMessage } from '../../bridge/ipc';
import { runSyncJob } from '../../bridge/jobs';
import type { DetectionCandidate, ProjectJobEvent, ProjectSource } from '../../bridge/types';
import type { OpenFlowProps } from '../../shell/mounts';
import { Button, Icon, IconButton, ProductMark } from '../../ui';
import { RecentsPanel } from '../recents/RecentsPanel';
import { Banner, kResetDone, ResetControl } from '../reset/ResetControl';
import { JobRegistry, type JobRecord } from './job-registry';
import {
  candidateCounts,
  candidateLocations,
  candidateRequest,
  flowReducer,
  folderName,
  footerPath,
  formatName,
  kIdle,
  kLocalCopyDamagedCode,
  kNoMessage,
  matchText,
  progressLine,
  sizeText,
  stepMarks,
  droppedFolderPath,
  type FlowAction,
  type FlowState,
  type HeadingRef,
  type NeedsSetup,
  type SetupMode,
} from './model';
import { Choices, MirrorAvailableStep } from './LocalCopySteps';
import { ManualStep } from './ManualStep';
import { TransferOverlay } from './TransferOverlay';
import './open-flow.css';

/** The message of a failure or of a job event's error object. */
const messageOf = (failure: unknown) => {
  const own = (failure as { message?: unknown } | null)?.message;
  const text = typeof own === 'string' ? own : failure == null ? '' : errorMessage(failure);
  return text.trim() ? text : kNoMessage;
};
const codeOf = (failure: unknown) => {
  const own = (failure as { code?: unknown } | null)?.code;
  return typeof own === 'string' ? own : errorCode(failure);
};

export function OpenFlow({ appVersion, onProjectOpened, onReset, onOpenSettings, onOpenAbout }: OpenFlowProps) {
  const [state, dispatchRaw] = useReducer(flowReducer, kIdle);
  const stateRef = useRef<FlowState>(state);
  stateRef.current = state;
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const dispatch = useCallback((action: FlowAction) => {
    if (!alive.current) return;
    stateRef.current = flowReducer(stateRef.current, action);
    dispatchRaw(action);
  }, []);
  const opened = useRef(onProjectOpened);
  opened.current = onProjectOpened;

  const [banner, setBanner] = useState<string | null>(null);
  const [recentsKey, setRecentsKey] = useState(0);
  const [mirrorRoot, setMirrorRoot] = useState<string | null>(null);
  const pullStartedAt = useRef(Date.now());

  const onJobEvent = useCallback(
    (event: ProjectJobEvent, job: JobRecord) => {
      const recovery = job.kind === 'import' ? job.recovery : kIdle;
      switch (event.type) {
        case 'progress':
          dispatch({
            type: 'jobProgress',
            jobId: event.jobId,
            progress: {
              phase: event.phase,
              processedImages: event.processedImages,
              totalImages: event.totalImages,
              annotationCount: event.annotationCount,
            },
          });
          return;
        case 'indexReady':
          return;
        case 'openCompleted': {
          const path = job.kind === 'open' ? job.path : '';
          const result = event.result;
          if (result.kind === 'alreadyOpen') opened.current(result.summary);
          else if (result.kind === 'mirrorAvailable') dispatch({ type: 'mirrorAvailable', path, mirror: result.mirror });
          else {
            const mode: SetupMode = result.kind === 'needsRepair' ? 'repair' : 'initialize';
            const action: FlowAction = { type: 'candidatesFound', path, candidates: result.candidates ?? [], mode };
            if (result.kind === 'needsRepair') action.explanation = result.explanation;
            if (result.refusals?.length) action.refusals = result.refusals;
            if (result.refusedLayout) action.refusedLayout = result.refusedLayout;
            dispatch(action);
          }
          return;
        }
        case 'importCompleted':
          opened.current(event.summary);
          return;
        case 'cancelled':
          dispatch({ type: 'cancelled', recovery });
          return;
        case 'failed': {
          const message = messageOf(event.error);
          if (job.kind === 'open' && codeOf(event.error) === kLocalCopyDamagedCode) {
            void mirrorList().then(
              (mirrors) => {
                const mirror = mirrors.find((m) => m.localRoot === job.path);
                dispatch(
                  mirror
                    ? { type: 'localCopyDamaged', path: job.path, mirror, message }
                    : { type: 'failed', message, recovery: kIdle },
                );
              },
              () => dispatch({ type: 'failed', message, recovery: kIdle }),
            );
            return;
          }
          dispatch({ type: 'failed', message, recovery });
          return;
        }
      }
    },
    [dispatch],
  );

  const registry = useRef<JobRegistry | null>(null);
  registry.current ??= new JobRegistry((event, job) => onJobEvent(event, job));

  useEffect(() => {
    const pending = onProjectJob<ProjectJobEvent>((event) => registry.current?.receive(event));
    pending.catch((failure) => dispatch({ type: 'failed', message: messageOf(failure), recovery: kIdle }));
    return subscribeForLifetime(pending);
  }, [dispatch]);

  const openFolder = useCallback(
    async (path: string) => {
      dispatch({ type: 'folderSelected', path });
      try {
        await registry.current!.start(() => projectOpenStart(path), { kind: 'open', path }, (jobId) =>
          dispatch({ type: 'jobStarted', jobId }),
        );
      } catch (failure) {
        dispatch({ type: 'failed', message: messageOf(failure), recovery: kIdle });
      }
    },
    [dispatch],
  );

  const probeThenOpen = useCallback(
    async (path: string) => {
      dispatch({ type: 'probing', path });
      try {
        const preflight = await syncProbeRemote(path);
        if (preflight.state === 'ready' && preflight.existingMirror == null) {
          dispatch({ type: 'offerLocalCopy', path, preflight });
          appSettingsGet().then(
            (settings) => alive.current && setMirrorRoot((settings as { mirrorRoot?: string | null }).mirrorRoot ?? null),
            () => alive.current && setMirrorRoot(null),
          );
          return;
        }
      } catch {
        // Not a shared project, or no way to tell: open it directly.
      }
      await openFolder(path);
    },
    [dispatch, openFolder],
  );

  const chooseFolder = useCallback(async () => {
    let path: string | null;
    try {
      path = await dialogPickFolder();
    } catch (failure) {
      dispatch({ type: 'failed', message: messageOf(failure), recovery: kIdle });
      return;
    }
    if (path) await probeThenOpen(path);
  }, [dispatch, probeThenOpen]);

  const startImport = useCallback(
    async (mode: SetupMode, request: ProjectSource, recovery: FlowState) => {
      dispatch({ type: 'initializing', path: request.path, recovery });
      try {
        await registry.current!.start(() => projectImportStart(mode, request), { kind: 'import', recovery }, (jobId) =>
          dispatch({ type: 'jobStarted', jobId }),
        );
      } catch (failure) {
        dispatch({ type: 'failed', message: messageOf(failure), recovery });
      }
    },
    [dispatch],
  );

  const startPull = useCallback(
    async (path: string) => {
      dispatch({ type: 'pullStarted', path });
      pullStartedAt.current = Date.now();
      let jobId: string | null = null;
      try {
        const { final } = await runSyncJob(
          async () => {
            jobId = await syncPullStart(path);
            dispatch({ type: 'pullJobStarted', jobId });
            return jobId;
          },
          (event) => {
            if (!jobId) return;
            if (event.type === 'planned')
              dispatch({ type: 'pullPhase', jobId, phase: { kind: 'copying', filesDone: 0, filesTotal: event.filesTotal, bytesCopied: 0 } });
            else if (event.type === 'progress')
              dispatch({
                type: 'pullPhase',
                jobId,
                phase: {
                  kind: 'copying',
                  filesDone: event.filesDone,
                  filesTotal: event.filesTotal,
                  bytesCopied: event.bytesCopied,
                  ...(event.currentPath !== undefined ? { currentPath: event.currentPath } : {}),
                },
              });
            else if (event.type === 'cancelled')
              dispatch({ type: 'pullPhase', jobId, phase: { kind: 'cancelled', filesDone: event.filesDone, filesTotal: event.filesTotal } });
          },
        );
        if (final.type === 'completed') await openFolder(final.localRoot);
        else if (final.type === 'failed') dispatch({ type: 'failed', message: messageOf(final.error), recovery: kIdle });
      } catch (failure) {
        dispatch({ type: 'failed', message: messageOf(failure), recovery: kIdle });
      }
    },
    [dispatch, openFolder],
  );

  const stopPull = () => {
    const current = stateRef.current;
    if (current.step !== 'pulling' || !current.jobId) return;
    dispatch({ type: 'pullPhase', jobId: current.jobId, phase: { kind: 'cancelling' } });
    syncJobCancel(current.jobId).catch(() => {});
  };

  const cancelJob = (jobId: string | undefined) => {
    if (jobId) projectJobCancel(jobId).catch(() => {});
  };

  // The heading marked for focus receives it on entering a step.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (state.step !== 'idle') heading.current?.focus();
  }, [state.step]);

  const [dragOver, setDragOver] = useState(false);
  const stage = useRef<HTMLElement>(null);
  const probeRef = useRef(probeThenOpen);
  probeRef.current = probeThenOpen;
  const idle = state.step === 'idle';
  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const mark = (over: boolean) => (event: Event) => {
      event.preventDefault();
      event.stopPropagation();
      setDragOver(over);
    };
    const onDrop = (event: Event) => {
      event.preventDefault();
      event.stopPropagation();
      setDragOver(false);
      const uris = (event as DragEvent).dataTransfer?.getData('text/uri-list') ?? '';
      const path = droppedFolderPath(uris);
      if (path) void probeRef.current(path);
    };
    const listeners: [string, (event: Event) => void][] = [
      ['dragenter', mark(true)],
      ['dragover', mark(true)],
      ['dragleave', mark(false)],
      ['drop', onDrop],
    ];
    for (const [name, fn] of listeners) el.addEventListener(name, fn);
    return () => {
      for (const [name, fn] of listeners) el.removeEventListener(name, fn);
    };
  }, [idle]);

  const version = appVersion ? `v${appVersion}` : null;
  const shownPath = footerPath(state);

  return (
    <div class="open-flow" data-testid="open-flow" data-step={state.step}>
      <header class="open-flow-top">
        <span class="open-flow-brand">
          <ProductMark size={24} />
          <strong>Kestrova</strong>
        </span>
        {state.step !== 'idle' ? <StepIndicator state={state} /> : null}
        <span class="open-flow-note">Local workspace · Nothing leaves this device</span>
        {state.step === 'idle' ? (
          <span class="open-flow-top-actions">
            <IconButton icon="info" label="About Kestrova" title="About" data-testid="about-button" onClick={onOpenAbout} />
            <IconButton icon="settings" label="Settings" title="Settings · Storage, appearance and AI models" onClick={onOpenSettings} />
            <ResetControl
              onResetDone={() => {
                setBanner(kResetDone);
                setRecentsKey((k) => k + 1);
                dispatch({ type: 'reset' });
                onReset();
              }}
              onResetFailed={setBanner}
            />
          </span>
        ) : null}
      </header>
      <main class="open-flow-main">
        {state.step === 'idle' ? (
          <>
            {banner ? <Banner text={banner} onDismiss={() => setBanner(null)} /> : null}
            <section class="open-flow-welcome">
              <h1>Start with your data.</h1>
              <p class="open-flow-muted">
                Bring in a folder when you are ready. Kestrova will make the dataset structure understandable before you
                take the next step.
              </p>
            </section>
            <section
              class={`open-flow-stage${dragOver ? ' is-drag-over' : ''}`}
              data-testid="open-flow-stage"
              ref={stage}
            >
              <Icon name="folder" size={28} />
              <h2>Choose a dataset folder</h2>
              <p class="open-flow-muted">
                Select the top-level directory containing your images and annotations. You’ll review the detected layout
                before a workspace opens.
              </p>
              <Button variant="primary" aria-label="Choose dataset folder" data-testid="browse-folders" onClick={() => void chooseFolder()}>
                Browse folders
              </Button>
              <span class="open-flow-muted">or drag a folder onto this space</span>
              <span class="open-flow-pill">Read-only review first</span>
            </section>
            <RecentsPanel key={recentsKey} onOpen={(path) => void openFolder(path)} />
            <section class="open-flow-formats">
              <h3>Formats Kestrova understands</h3>
              <div class="open-flow-chips">
                {(
                  [
                    ['YOLO labels', 'Detection & Segmentation'],
                    ['COCO datasets', 'JSON format annotations'],
                    ['Polygons & masks', 'Instance & semantic'],
                    ['Pose & OBB', 'Oriented boxes & keypoints'],
                  ] as const
                ).map(([label, hint]) => (
                  <span key={label} class="kvo-chip" title={hint}>
                    {label}
                  </span>
                ))}
              </div>
            </section>
            <ul class="open-flow-footnotes">
              <li>Images stay local</li>
              <li>No changes during inspection</li>
              <li>Review before opening</li>
            </ul>
          </>
        ) : null}

        {state.step === 'probing' ? (
          <Working heading={heading} eyebrow="Checking location" title={`Reaching ${folderName(state.path)}`} path={state.path}>
            Seeing how this folder is set up and how quickly it responds.
          </Working>
        ) : null}

        {state.step === 'scanning' ? (
          <Working heading={heading} eyebrow="Inspecting folder" title={`Reading ${folderName(state.path)}`} path={state.path}>
            Looking for image directories, annotations, class definitions, and dataset splits.
            {state.jobId ? (
              <div class="open-flow-actions">
                <Button variant="secondary" onClick={() => cancelJob(state.jobId)}>
                  Cancel scan
                </Button>
              </div>
            ) : null}
          </Working>
        ) : null}

        {state.step === 'initializing' ? (
          <Working heading={heading} eyebrow="Creating local workspace" title={`Opening ${folderName(state.path)}`} path={state.path}>
            Importing annotations and preparing the image index. Source labels stay unchanged.
            {state.progress ? (
              <p class="open-flow-progress-line" data-testid="import-progress">
                {progressLine(state.progress)}
              </p>
            ) : null}
            <div class="kvo-progress kvo-progress-md open-flow-indeterminate" role="progressbar" aria-label="Import progress">
              <div class="kvo-progress-fill" />
            </div>
            {state.jobId && state.progress?.phase !== 'materialize' ? (
              <div class="open-flow-actions">
                <Button variant="secondary" data-testid="cancel-import" onClick={() => cancelJob(state.jobId)}>
                  Cancel import
                </Button>
              </div>
            ) : null}
          </Working>
        ) : null}

        {state.step === 'needsSetup' ? (
          <ReviewStep
            state={state}
            heading={heading}
            onSelect={(index) => dispatch({ type: 'candidateSelected', index })}
            onOpen={() => {
              const candidate = state.candidates[state.selectedIndex];
              if (candidate) void startImport(state.mode, candidateRequest(state.path, candidate), state);
            }}
            onManual={() => dispatch({ type: 'openManualMapping' })}
            onChooseAnother={() => void chooseFolder()}
          />
        ) : null}

        {state.step === 'manualMapping' ? (
          <ManualStep
            key={state.path}
            path={state.path}
            refusals={state.refusals ?? []}
            refusedLayout={state.refusedLayout}
            heading={heading}
            onBack={() => dispatch({ type: 'backFromManualMapping' })}
            onSubmit={(request) => void startImport(state.mode, request, state)}
          />
        ) : null}

        {state.step === 'offerLocalCopy' ? (
          <section class="open-flow-card">
            <h1 ref={heading} tabIndex={-1}>
              Work on a local copy of <code>{folderName(state.path)}</code>?
            </h1>
            <p>
              Copying {(state.preflight.imageCount ?? 0).toLocaleString()} images ({sizeText(state.preflight.estimatedBytes)}) to
              this computer makes browsing and editing run at local speed, and lets you keep working if the connection drops.
              You choose when to send your changes back.
            </p>
            <p class="open-flow-muted">
              It will be kept in <span title={mirrorRoot ?? 'the application data folder'}>{mirrorRoot ?? 'the application data folder'}</span>. Change that in Settings → Application if this
              drive is short of room.
            </p>
            {state.preflight.atomicRenameOk === false ? (
              <p class="open-flow-warning" role="status" data-testid="safe-write-warning">
                This location did not pass Kestrova’s safe-write check, so sending changes back to it may not be reliable. A
                local copy is the safer way to work here.
              </p>
            ) : null}
            <Choices
              primary={['Make a local copy', () => void startPull(state.path)]}
              secondary={['Open the shared folder directly', () => void openFolder(state.path)]}
              quiet={['Cancel', () => dispatch({ type: 'reset' })]}
            />
          </section>
        ) : null}

        {state.step === 'mirrorAvailable' ? (
          <MirrorAvailableStep
            path={state.path}
            mirror={state.mirror}
            heading={heading}
            onOpenCopy={() => void openFolder(state.mirror.localRoot)}
            onUpdate={() => void startPull(state.path)}
            onCancel={() => dispatch({ type: 'reset' })}
          />
        ) : null}

        {state.step === 'localCopyDamaged' ? (
          <section class="open-flow-card open-flow-card-warning">
            <h1 ref={heading} tabIndex={-1}>
              {state.mirror.pullState === 'inProgress'
                ? `The download of ${folderName(state.mirror.remoteRoot)} is unfinished`
                : `This local copy of ${folderName(state.mirror.remoteRoot)} needs repairing`}
            </h1>
            <p>
              {state.mirror.pullState === 'inProgress'
                ? 'This folder is a local copy that stopped before it was complete. Resuming copies the rest from the ' +
                  'shared folder; files already on this computer are not copied again.'
                : 'Its project files could not be read. Repairing downloads them again from the shared folder; images ' +
                  'already on this computer are not copied again.'}
            </p>
            <p class="open-flow-note-box">{state.message}</p>
            <Choices
              primary={[
                state.mirror.pullState === 'inProgress' ? 'Resume download' : 'Repair local copy',
                () => void startPull(state.mirror.remoteRoot),
              ]}
              quiet={['Not now', () => dispatch({ type: 'reset' })]}
            />
          </section>
        ) : null}

        {state.step === 'pulling' ? (
          <TransferOverlay
            folder={folderName(state.path)}
            phase={state.phase}
            jobId={state.jobId}
            startedAt={pullStartedAt.current}
            onStop={stopPull}
            onResume={() => void startPull(state.path)}
            onNotNow={() => dispatch({ type: 'reset' })}
          />
        ) : null}

        {state.step === 'error' ? (
          <section class="open-flow-card" data-testid="open-flow-error">
            <span class="open-flow-eyebrow">Could not open dataset</span>
            <h1 ref={heading} tabIndex={-1}>
              Let’s fix that
            </h1>
            <p role="alert" class="open-flow-alert">
              {state.message}
            </p>
            <p class="open-flow-muted">Your source files were not changed. Return to the previous step or choose another folder.</p>
            <div class="open-flow-actions">
              {state.recovery.step !== 'idle' ? (
                <Button variant="secondary" onClick={() => dispatch({ type: 'recover' })}>
                  Return to setup
                </Button>
              ) : null}
              <Button variant="primary" onClick={() => void chooseFolder()}>
                Choose another folder
              </Button>
            </div>
          </section>
        ) : null}
      </main>
      <footer class="open-flow-footer">
        {shownPath ? (
          <span>
            Working locally with {folderName(shownPath)}
            {version ? ` · Kestrova ${version}` : ''}
          </span>
        ) : (
          <span>
            Kestrova{version ? ` ${version}` : ''} · Privacy first · Images and labels never leave your machine
          </span>
        )}
        <IconButton icon="info" label="About Kestrova" title="About" onClick={onOpenAbout} />
      </footer>
    </div>
  );
}

function StepIndicator({ state }: { state: FlowState }) {
  return (
    <ol class="open-flow-steps" aria-label="Progress">
      {stepMarks(state).map((mark) => (
        <li key={mark.title} class={`open-flow-step open-flow-step-${mark.status}`} aria-current={mark.status === 'current' ? 'step' : undefined}>
          <span class="open-flow-step-mark">{mark.mark}</span>
          <span class="open-flow-step-text">
            <strong>{mark.title}</strong>
            <span>{mark.detail}</span>
          </span>
        </li>
      ))}
    </ol>
  );
}


function Working({
  heading,
  eyebrow,
  title,
  path,
  children,
}: {
  heading: HeadingRef;
  eyebrow: string;
  title: string;
  path: string;
  children: JSX.Element | (JSX.Element | string | null)[] | string;
}) {
  return (
    <section class="open-flow-card open-flow-working" data-testid="open-flow-working" aria-busy="true">
      <span class="open-flow-eyebrow">{eyebrow}</span>
      <h1 ref={heading} tabIndex={-1}>
        {title}
      </h1>
      <div class="open-flow-muted">{children}</div>
      <code class="open-flow-path">{path}</code>
    </section>
  );
}

function ReviewStep({
  state,
  heading,
  onSelect,
  onOpen,
  onManual,
  onChooseAnother,
}: {
  state: NeedsSetup;
  heading: HeadingRef;
  onSelect: (index: number) => void;
  onOpen: () => void;
  onManual: () => void;
  onChooseAnother: () => void;
}) {
  const selected: DetectionCandidate | undefined = state.candidates[state.selectedIndex];
  return (
    <section class="open-flow-card" data-testid="open-flow-review">
      <span class="open-flow-eyebrow">Layout detected</span>
      <h1 ref={heading} tabIndex={-1}>
        Review {folderName(state.path)}
      </h1>
      <p class="open-flow-muted">
        {state.explanation ?? 'Select the layout that matches this dataset. Kestrova will not initialize anything until you confirm.'}
      </p>
      <div class="open-flow-field">
        <span class="open-flow-label">Dataset folder</span>
        <code class="open-flow-path">{state.path}</code>
      </div>
      <div class="open-flow-candidates" role="radiogroup" aria-label="Detected layouts">
        {state.candidates.map((candidate, index) => (
          <label key={index} class={`open-flow-candidate${index === state.selectedIndex ? ' is-selected' : ''}`} data-testid="candidate">
            <input type="radio" name="open-flow-candidate" checked={index === state.selectedIndex} onChange={() => onSelect(index)} />
            <span class="open-flow-candidate-body">
              <span class="open-flow-candidate-head">
                <strong>{formatName(candidate.format)}</strong>
                <span class="open-flow-match">{matchText(candidate.confidence)}</span>
              </span>
              <span>{candidate.reason}</span>
              <span class="open-flow-muted">{candidateLocations(candidate)}</span>
              <span class="open-flow-muted">{candidateCounts(candidate)}</span>
            </span>
          </label>
        ))}
      </div>
      <p aria-live="polite" class="open-flow-ready">
        {selected ? (
          <>
            <span aria-hidden="true">✓</span> {formatName(selected.format)} is ready to import.
          </>
        ) : (
          'Choose a detected layout to continue.'
        )}
      </p>
      <div class="open-flow-actions">
        <Button variant="secondary" onClick={onManual}>
          Adjust paths manually
        </Button>
        <Button variant="primary" disabled={!selected} data-testid="open-dataset" onClick={onOpen}>
          {state.mode === 'repair' ? 'Repair and open' : 'Open dataset'}
        </Button>
      </div>
      <button type="button" class="app-link-button" onClick={onChooseAnother}>
        Choose a different folder
      </button>
    </section>
  );
}
