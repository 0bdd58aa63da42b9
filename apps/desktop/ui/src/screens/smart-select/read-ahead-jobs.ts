// The ids of the jobs the read-ahead started, kept or already cancelled. Their progress and
// failures belong to neighbouring images and never reach the tool's status line or the tab.
//
// A job runs as soon as it is queued, so its first events, even its last, can come before the
// answer that names it (of `segmenter_prepare_image`, or of a download or precomputation the
// settings start). While such an answer is out, nobody can tell whose an unknown job is: its
// events are held until the answers are in.

type Listener = () => void;

class PrepareJobs {
  private readonly readAhead = new Set<string>();
  private unanswered = 0;
  private readonly answered = new Set<Listener>();

  add(jobId: string): void {
    this.readAhead.add(jobId);
  }

  has(jobId: string): boolean {
    return this.readAhead.has(jobId);
  }

  delete(jobId: string): void {
    this.readAhead.delete(jobId);
  }

  clear(): void {
    this.readAhead.clear();
    this.unanswered = 0;
  }

  [Symbol.iterator](): IterableIterator<string> {
    return this.readAhead.values();
  }

  /** A call that starts a job is out. Call the answer once, right after the job id it gave is recorded. */
  asking(): () => void {
    this.unanswered++;
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.unanswered = Math.max(0, this.unanswered - 1);
      [...this.answered].forEach((l) => l());
    };
  }

  get awaiting(): boolean {
    return this.unanswered > 0;
  }

  onAnswer(listener: Listener): () => void {
    this.answered.add(listener);
    return () => this.answered.delete(listener);
  }
}

export const readAheadJobs = new PrepareJobs();

/** A job that ended is forgotten once every listener has seen its last event. */
export function forgetJobLater(jobId: string): void {
  queueMicrotask(() => readAheadJobs.delete(jobId));
}

/**
 * Passes a listener its job events: at once for a job `known` places, or while no prepare
 * answer is out; otherwise they wait, in order, for the answers.
 */
export class HeldJobEvents<E extends { jobId: string }> {
  private held: E[] = [];
  private readonly unlisten: () => void;

  constructor(
    private readonly known: (jobId: string) => boolean,
    private readonly handle: (event: E) => void,
  ) {
    this.unlisten = readAheadJobs.onAnswer(() => this.release());
  }

  deliver(event: E): void {
    if (this.placeable(event.jobId) && !this.held.some((e) => e.jobId === event.jobId)) this.handle(event);
    else this.held.push(event);
  }

  close(): void {
    this.unlisten();
    this.held = [];
  }

  private placeable(jobId: string): boolean {
    return !readAheadJobs.awaiting || this.known(jobId);
  }

  private release(): void {
    const waiting = this.held;
    this.held = [];
    for (const event of waiting) {
      if (this.placeable(event.jobId) && !this.held.some((e) => e.jobId === event.jobId)) this.handle(event);
      else this.held.push(event);
    }
  }
}
