// The ids of the jobs the read-ahead started, kept or already cancelled. Their progress and
// failures belong to neighbouring images and never reach the tool's status line or the tab.
export const readAheadJobs = new Set<string>();

/** A job that ended is forgotten once every listener has seen its last event. */
export function forgetJobLater(jobId: string): void {
  queueMicrotask(() => readAheadJobs.delete(jobId));
}
