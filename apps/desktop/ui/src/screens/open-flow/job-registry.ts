// The project jobs the open flow started. Events of an unknown job are held while a start
// command is still waiting for its answer, since the job's first events may beat it.
import type { ProjectJobEvent } from '../../bridge/types';
import type { FlowState } from './model';

export type JobRecord = { kind: 'open'; path: string } | { kind: 'import'; recovery: FlowState };

export class JobRegistry {
  private readonly jobs = new Map<string, JobRecord>();
  private held: ProjectJobEvent[] = [];
  private pendingStarts = 0;

  constructor(private readonly handle: (event: ProjectJobEvent, job: JobRecord) => void) {}

  /**
   * Runs a start command; its job is registered with `record`, `onStarted` sees the id, then
   * the held events of that job are handled in arrival order.
   */
  async start(command: () => Promise<string>, record: JobRecord, onStarted: (jobId: string) => void): Promise<string> {
    this.pendingStarts += 1;
    let jobId: string;
    try {
      jobId = await command();
    } catch (failure) {
      this.pendingStarts -= 1;
      if (this.pendingStarts === 0) this.held = [];
      throw failure;
    }
    this.pendingStarts -= 1;
    this.jobs.set(jobId, record);
    onStarted(jobId);
    const held = this.held;
    this.held = [];
    for (const event of held) {
      if (event.jobId === jobId) this.receive(event);
      else if (this.pendingStarts > 0) this.held.push(event);
    }
    return jobId;
  }

  receive(event: ProjectJobEvent): void {
    const job = this.jobs.get(event.jobId);
    if (!job) {
      if (this.pendingStarts > 0) this.held.push(event);
      return;
    }
    if (event.type !== 'progress' && event.type !== 'indexReady') this.jobs.delete(event.jobId);
    this.handle(event, job);
  }
}
