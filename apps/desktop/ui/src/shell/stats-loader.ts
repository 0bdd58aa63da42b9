// Reads the open project's statistics: numbered requests so that an older answer never
// replaces a newer one, joined while one is outstanding, and only while the page is visible.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { projectGetStats } from '../bridge/commands/review-sets';
import { errorMessage } from '../bridge/ipc';
import type { ProjectStats } from '../bridge/types';

export const kStatsIntervalMs = 10000;

export interface StatsSnapshot {
  value: ProjectStats | null;
  error: string | null;
  loading: boolean;
  lastUpdated: number | null;
}

const kEmpty: StatsSnapshot = { value: null, error: null, loading: false, lastUpdated: null };

export class ProjectStatsLoader {
  private projectId: string | null = null;
  private nextSeq = 0;
  private newestApplied = -1;
  private outstanding = 0;
  private joined: Promise<void> | null = null;
  snapshot: StatsSnapshot = kEmpty;

  constructor(
    private readonly onChange: (snapshot: StatsSnapshot) => void,
    private readonly read: () => Promise<ProjectStats> = projectGetStats,
    private readonly now: () => number = Date.now,
  ) {}

  setProject(projectId: string | null): void {
    if (projectId === this.projectId) return;
    this.projectId = projectId;
    this.newestApplied = -1;
    this.outstanding = 0;
    this.joined = null;
    this.publish(kEmpty);
  }

  refresh(force = false): Promise<void> {
    const projectId = this.projectId;
    if (!projectId) return Promise.resolve();
    if (!force && this.joined) return this.joined;
    const seq = this.nextSeq++;
    this.outstanding += 1;
    this.publish({ ...this.snapshot, loading: true });
    const settle = (apply: (() => StatsSnapshot) | null) => {
      if (projectId !== this.projectId) return;
      this.outstanding -= 1;
      if (this.outstanding === 0) this.joined = null;
      const fresh = apply && seq >= this.newestApplied ? apply() : this.snapshot;
      this.publish({ ...fresh, loading: this.outstanding > 0 });
    };
    const request = this.read().then(
      (value) =>
        settle(() => {
          this.newestApplied = seq;
          return { value, error: null, loading: false, lastUpdated: this.now() };
        }),
      (failure) => settle(() => ({ ...this.snapshot, error: errorMessage(failure) })),
    );
    this.joined = request;
    return request;
  }

  private publish(snapshot: StatsSnapshot): void {
    this.snapshot = snapshot;
    this.onChange(snapshot);
  }
}

/** The loader of the open project, active while something shows statistics. */
export function useProjectStatsLoader(projectId: string | null, dataCounter: number, active: boolean) {
  const [snapshot, setSnapshot] = useState<StatsSnapshot>(kEmpty);
  const loader = useRef<ProjectStatsLoader | null>(null);
  loader.current ??= new ProjectStatsLoader(setSnapshot);
  loader.current.setProject(projectId);

  useEffect(() => {
    if (active && projectId && document.visibilityState !== 'hidden') void loader.current!.refresh();
  }, [projectId, dataCounter, active]);

  useEffect(() => {
    if (!active || !projectId) return;
    let timer: ReturnType<typeof setInterval> | null = null;
    const visible = () => document.visibilityState !== 'hidden';
    const start = () => {
      timer ??= setInterval(() => void loader.current!.refresh(), kStatsIntervalMs);
    };
    const stop = () => {
      if (timer) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => {
      if (visible()) {
        void loader.current!.refresh();
        start();
      } else stop();
    };
    const onFocus = () => {
      if (visible()) void loader.current!.refresh();
    };
    if (visible()) start();
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('focus', onFocus);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('focus', onFocus);
    };
  }, [projectId, active]);

  const refresh = useCallback((force?: boolean) => loader.current!.refresh(force), []);
  return { snapshot, refresh };
}
