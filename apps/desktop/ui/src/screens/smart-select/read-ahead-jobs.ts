// The ids of the jobs the read-ahead started, kept or already cancelled. Their progress and
// failures belong to neighbouring images and never reach the tool's status line.
export const readAheadJobs = new Set<string>();
