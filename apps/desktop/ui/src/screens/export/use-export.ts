// The export dialog's timed calls: the preflight after each change, the destination check, and
// the job followed through its events.
import { useEffect, useRef, useState } from 'preact/hooks';
import { exportCancel, exportCheckDestination, exportPreflight, exportStart } from '../../bridge/commands/export';
import { kExportJobEvent } from '../../bridge/events';
import { errorCode, errorMessage } from '../../bridge/ipc';
import { startThenWait } from '../../bridge/jobs';
import type { DestinationCheck, ExportConfig, ExportJobEvent, ExportPreflight } from '../../bridge/types';
import {
  destinationOf,
  kDestinationDelayMs,
  kIdleJob,
  kPreflightDelayMs,
  preflightArgsOf,
  preflightBlocked,
  suggestionTexts,
  type ExportForm,
  type JobState,
} from './model';

export const kSupersededCode = 'export.preflight_superseded';

// Lives as long as the page: every preflight of every opening gets a new id.
let lastRequestId = 0;
export const nextRequestId = () => ++lastRequestId;
/** For tests: the next id is 1 again. */
export const restartRequestIds = () => {
  lastRequestId = 0;
};

export interface PreflightState {
  result: ExportPreflight | null;
  error: string | null;
  pending: boolean;
}

/**
 * Asks the preflight 250 ms after the last change that feeds it; a cycle's late answer is
 * dropped. A pose suggestion fills the fields the user has not typed in, which starts the
 * next cycle.
 */
export function usePreflight(
  form: ExportForm,
  poseEdited: boolean,
  fill: (texts: { poseWidth: string; poseHeight: string }) => void,
): PreflightState {
  const [result, setResult] = useState<ExportPreflight | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(true);
  const formRef = useRef(form);
  formRef.current = form;
  const editedRef = useRef(poseEdited);
  editedRef.current = poseEdited;
  const blocked = preflightBlocked(form);
  const args = preflightArgsOf(form);
  const key = JSON.stringify([args, blocked, poseEdited, form.poseWidth, form.poseHeight]);

  useEffect(() => {
    if (blocked) {
      setPending(false);
      return;
    }
    setPending(true);
    let live = true;
    const timer = setTimeout(() => {
      exportPreflight({ ...args, requestId: nextRequestId() }).then(
        (answer) => {
          if (!live) return;
          const now = formRef.current;
          const box = answer.poseSuggestedBox;
          let refilled = false;
          if (now.format === 'yolo_pose' && !editedRef.current && box) {
            const texts = suggestionTexts(box);
            if (texts.poseWidth !== now.poseWidth || texts.poseHeight !== now.poseHeight) {
              refilled = true;
              fill(texts);
            }
          }
          setResult(answer);
          setError(null);
          // Refilled fields start the next cycle, which clears the flag.
          if (!refilled) setPending(false);
        },
        (failure) => {
          if (!live || errorCode(failure) === kSupersededCode) return;
          setError(errorMessage(failure));
          setPending(false);
        },
      );
    }, kPreflightDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // The key holds everything the cycle reads.
  }, [key]);

  return { result, error, pending };
}

export interface DestinationState {
  check: DestinationCheck | null;
  checking: boolean;
}

/** Checks the destination 250 ms after it changes; a failure reads as a refusal with its message. */
export function useDestinationCheck(form: ExportForm): DestinationState {
  const [check, setCheck] = useState<DestinationCheck | null>(null);
  const [checking, setChecking] = useState(false);
  const destination = destinationOf(form);
  const key = JSON.stringify(destination);

  useEffect(() => {
    if (!destination) {
      setCheck(null);
      setChecking(false);
      return;
    }
    setChecking(true);
    let live = true;
    const timer = setTimeout(() => {
      exportCheckDestination(destination).then(
        (answer) => {
          if (!live) return;
          setCheck(answer);
          setChecking(false);
        },
        (failure) => {
          if (!live) return;
          setCheck({ ok: false, message: errorMessage(failure), willOverwrite: false });
          setChecking(false);
        },
      );
    }, kDestinationDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key]);

  return { check, checking };
}

export interface ExportJob {
  job: JobState;
  start: (config: ExportConfig) => Promise<void>;
  /** Cancels the running job; when its id is not known yet, as soon as it is. */
  cancel: () => void;
  backToForm: () => void;
}

/** The job started from the dialog: its events arriving before export_start answers are kept. */
export function useExportJob(): ExportJob {
  const [job, setJob] = useState<JobState>(kIdleJob);
  const held = useRef<string | null>(null);
  const starting = useRef(false);
  const cancelWanted = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const update = (change: (job: JobState) => JobState) => {
    if (alive.current) setJob(change);
  };

  const start = async (config: ExportConfig) => {
    if (held.current !== null || starting.current) return;
    starting.current = true;
    cancelWanted.current = false;
    update(() => ({ ...kIdleJob, running: true }));
    try {
      const { result } = await startThenWait<ExportJobEvent, ExportJobEvent>(
        kExportJobEvent,
        async () => {
          const id = await exportStart(config);
          held.current = id;
          update((j) => ({ ...j, jobId: id }));
          if (cancelWanted.current) exportCancel(id).catch(() => {});
          return id;
        },
        (event) => {
          if (event.type !== 'progress') return { done: event };
          update((j) => ({ ...j, progress: { phase: event.phase, processed: event.processed, total: event.total } }));
          return undefined;
        },
      );
      const ended = { ...kIdleJob };
      if (result.type === 'completed') ended.manifest = result.manifest;
      else if (result.type === 'failed') ended.error = result.error?.message ?? '';
      update(() => ended);
    } catch (failure) {
      update(() => ({ ...kIdleJob, error: errorMessage(failure) }));
    } finally {
      held.current = null;
      starting.current = false;
    }
  };

  const cancel = () => {
    if (held.current !== null) exportCancel(held.current).catch(() => {});
    else if (starting.current) cancelWanted.current = true;
  };

  return { job, start, cancel, backToForm: () => update(() => kIdleJob) };
}
