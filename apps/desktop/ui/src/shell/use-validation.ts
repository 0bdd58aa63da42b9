// The open project's validation state: the stored findings, the scan started from here and its
// events. It lives in the shell, so a scan goes on and its result arrives while no dialog shows.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { validationApplyFix, validationCancel, validationLastFindings, validationStart } from '../bridge/commands/validation';
import { onValidationJob } from '../bridge/events';
import { errorMessage } from '../bridge/ipc';
import {
  deriveFindings,
  findingKey,
  type Finding,
  type StoredFindings,
  type ValidationJobEvent,
  type ValidationMembers,
  type ValidationState,
} from '../state/validation';

/** What the shell does when a scan completes or a fix is applied. */
export interface ValidationHooks {
  completed: () => void;
  fixed: () => void;
}

const kCleared: ValidationMembers = {
  findings: null,
  ranAt: null,
  progress: null,
  running: false,
  error: null,
  applyingFor: null,
  loaded: false,
};

export function useValidation(projectId: string | null, hooks: { current: ValidationHooks }): ValidationState {
  const [members, setMembers] = useState<ValidationMembers>(kCleared);
  // Moves on each change of the open project; answers asked for under an older one are dropped.
  const generation = useRef(0);
  const jobId = useRef<string | null>(null);
  const starting = useRef(false);
  const early = useRef<ValidationJobEvent[]>([]);

  useEffect(() => {
    const asked = ++generation.current;
    jobId.current = null;
    starting.current = false;
    early.current = [];
    setMembers(kCleared);
    if (!projectId) return;
    const settle = (stored: StoredFindings | null) => {
      if (generation.current !== asked) return;
      setMembers((m) => (stored ? { ...m, findings: stored.findings, ranAt: stored.ranAt, loaded: true } : { ...m, loaded: true }));
    };
    validationLastFindings().then(
      (answer) => settle((answer as StoredFindings | null) ?? null),
      () => settle(null),
    );
  }, [projectId]);

  const applyEvent = useCallback((event: ValidationJobEvent) => {
    if (event.jobId !== jobId.current) return;
    if (event.type === 'progress') {
      const { phase, processedImages, totalImages } = event;
      setMembers((m) => ({ ...m, progress: { phase, processedImages, totalImages } }));
      return;
    }
    jobId.current = null;
    setMembers((m) => {
      const ended = { ...m, running: false, progress: null };
      if (event.type === 'completed') return { ...ended, findings: event.findings, ranAt: event.ranAt, error: null };
      if (event.type === 'failed') return { ...ended, error: event.error?.message ?? '' };
      return ended;
    });
    if (event.type === 'completed') hooks.current.completed();
  }, [hooks]);

  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    onValidationJob<ValidationJobEvent>((event) => {
      if (jobId.current === null) {
        if (starting.current) early.current.push(event);
        return;
      }
      applyEvent(event);
    }).then(
      (u) => (gone ? u() : (unlisten = u)),
      (failure: unknown) => !gone && setMembers((m) => ({ ...m, error: errorMessage(failure) })),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [applyEvent]);

  const start = useCallback(() => {
    if (jobId.current !== null || starting.current) return;
    const asked = generation.current;
    starting.current = true;
    early.current = [];
    setMembers((m) => ({ ...m, error: null, running: true, progress: null }));
    validationStart().then(
      (id) => {
        // After the project changed, that scan ends on its own.
        if (generation.current !== asked) return;
        starting.current = false;
        jobId.current = id;
        const held = early.current;
        early.current = [];
        for (const event of held) applyEvent(event);
      },
      (failure: unknown) => {
        if (generation.current !== asked) return;
        starting.current = false;
        early.current = [];
        setMembers((m) => ({ ...m, running: false, error: errorMessage(failure) }));
      },
    );
  }, [applyEvent]);

  const cancel = useCallback(() => {
    const id = jobId.current;
    if (id !== null) validationCancel(id).catch(() => {});
  }, []);

  const applyFix = useCallback(
    async (finding: Finding) => {
      if (!finding.safeFix) return;
      const asked = generation.current;
      setMembers((m) => ({ ...m, applyingFor: findingKey(finding) }));
      try {
        await validationApplyFix(finding.safeFix);
        if (generation.current !== asked) return;
        // By the finding itself: another one with the same key stays.
        setMembers((m) => ({ ...m, findings: m.findings?.filter((f) => f !== finding) ?? null }));
        hooks.current.fixed();
      } catch (failure) {
        if (generation.current === asked) setMembers((m) => ({ ...m, error: errorMessage(failure) }));
      } finally {
        if (generation.current === asked) setMembers((m) => ({ ...m, applyingFor: null }));
      }
    },
    [hooks],
  );

  const view = useMemo(() => deriveFindings(members.findings ?? []), [members.findings]);
  return useMemo(() => ({ ...members, view, start, cancel, applyFix }), [members, view, start, cancel, applyFix]);
}
