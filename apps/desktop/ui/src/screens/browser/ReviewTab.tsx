// The inspector's review tab: the selected image's status buttons, facts and QC tags.
import { useEffect, useRef, useState } from 'preact/hooks';
import { imagesGet, imagesSetQcTags } from '../../bridge/commands/images';
import { annotationsList } from '../../bridge/commands/workspace';
import { errorMessage } from '../../bridge/ipc';
import type { ImageRecord, QcTag, WorkflowStatus } from '../../bridge/types';
import { kBuiltInQcTags, kSplitLabels } from '../../ui/labels';
import { useShell, type ShellApi } from '../../shell/shell-context';
import { Button } from '../../ui/Button';
import { cx, toneClass } from '../../ui/tone';
import { kWorkflowStatusLabels, kWorkflowStatusShortcuts, kWorkflowStatusTones } from '../../ui/workflow-status';
import {
  imageSizeText,
  kConflictNote,
  kCustomTagMax,
  kSettableStatuses,
  qcTagKey,
  qcTagLabel,
  toggleQcTag,
  withCustomTag,
} from './model';
import { ImageFindings } from '../validation/ImageFindings';
import { changeReviewStatus, statusChangeRunning } from './review-status';
import { useListWindow, useShared } from './store';

/**
 * Sends tag lists one after another. A toggle builds on the list of the request still
 * unanswered for the same image, so quick clicks never lose one another.
 */
export class TagQueue {
  private tail: Promise<unknown> = Promise.resolve();
  private readonly unanswered = new Map<string, QcTag[]>();

  constructor(private readonly send: (imageId: string, tags: QcTag[]) => Promise<ImageRecord> = imagesSetQcTags) {}

  base(imageId: string, shown: readonly QcTag[]): readonly QcTag[] {
    return this.unanswered.get(imageId) ?? shown;
  }

  submit(imageId: string, tags: QcTag[]): Promise<ImageRecord> {
    this.unanswered.set(imageId, tags);
    const run = this.tail.then(() => this.send(imageId, tags));
    this.tail = run.catch(() => {});
    return run.then(
      (record) => {
        if (this.unanswered.get(imageId) === tags) this.unanswered.delete(imageId);
        return record;
      },
      (error: unknown) => {
        this.unanswered.delete(imageId);
        throw error;
      },
    );
  }
}

const tagQueue = new TagQueue();

function ClassCounts({ shell, imageId, count }: { shell: ShellApi; imageId: string; count: number }) {
  const [rows, setRows] = useState<{ name: string; count: number }[] | null>(null);
  // The editor's edits move no counter: its reports of the list do.
  const counter = shell.state.counters.data + shell.state.counters.canvas + shell.state.annotationEdits;
  useEffect(() => {
    let late = false;
    annotationsList(imageId).then(
      (annotations) => {
        if (late) return;
        const byClass = new Map<number, number>();
        for (const a of annotations as { classId?: number }[]) {
          if (typeof a.classId === 'number') byClass.set(a.classId, (byClass.get(a.classId) ?? 0) + 1);
        }
        const classes = shell.project?.classes ?? [];
        setRows(
          [...byClass.entries()].map(([id, n]) => ({ name: classes.find((c) => c.id === id)?.name ?? `class ${id}`, count: n })),
        );
      },
      () => !late && setRows(null),
    );
    return () => {
      late = true;
    };
  }, [imageId, counter]);
  if (count === 0 && (rows === null || rows.length === 0)) return <p class="app-empty-note">Nothing annotated on this image yet.</p>;
  if (!rows || rows.length === 0) return null;
  return (
    <ul class="kb-review-classes">
      {rows.map((row) => (
        <li key={row.name}>
          <span>{row.name}</span>
          <span>{row.count.toLocaleString()}</span>
        </li>
      ))}
    </ul>
  );
}

export function ReviewTab() {
  const shell = useShell();
  const imageId = shell.state.currentImageId;
  const dataCounter = shell.state.counters.data;
  const window = useListWindow();
  const busy = useShared(statusChangeRunning);
  const [record, setRecord] = useState<ImageRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tagError, setTagError] = useState<string | null>(null);
  const [custom, setCustom] = useState('');
  const shown = useRef(imageId);
  shown.current = imageId;

  useEffect(() => {
    setTagError(null);
    if (!imageId) {
      setRecord(null);
      return;
    }
    setRecord((r) => (r?.id === imageId ? r : null));
    imagesGet(imageId).then(
      (answer) => {
        if (shown.current !== imageId) return;
        setRecord(answer);
        setError(null);
      },
      (failure: unknown) => shown.current === imageId && setError(errorMessage(failure)),
    );
  }, [imageId, dataCounter]);

  if (!imageId) return <p class="app-empty-note">Select an image to review it.</p>;
  if (!record || record.id !== imageId) {
    return error ? <p class="app-empty-note">Could not read the review status: {error}</p> : <p class="app-empty-note">Loading image…</p>;
  }

  const summary = window.images.find((image) => image.id === imageId);
  const annotationCount = shell.state.currentAnnotationCount ?? summary?.annotationCount ?? 0;
  const setStatus = (status: WorkflowStatus) => {
    changeReviewStatus(shell, imageId, status).then(
      (answer) => shown.current === answer.id && setRecord(answer),
      () => {},
    );
  };
  const sendTags = (tags: QcTag[]) => {
    setTagError(null);
    tagQueue.submit(imageId, tags).then(
      (answer) => {
        if (shown.current === answer.id) setRecord(answer);
        shell.raise('data');
      },
      (failure: unknown) => shown.current === imageId && setTagError(errorMessage(failure)),
    );
  };
  const tags = record.qcTags;
  const customTags = tags.filter((tag) => tag.kind === 'other');
  const toggles: QcTag[] = [...kBuiltInQcTags.map((t) => ({ kind: t.key }) as QcTag), ...customTags];
  const has = (tag: QcTag) => tags.some((t) => qcTagKey(t) === qcTagKey(tag));

  return (
    <div class="kb-review" data-testid="review-tab" data-image-id={record.id}>
      <div class="kb-review-statuses" role="group" aria-label="Review status">
        {kSettableStatuses.map((status) => {
          const key = kWorkflowStatusShortcuts[status];
          const label = kWorkflowStatusLabels[status];
          return (
            <button
              key={status}
              type="button"
              class={cx('kb-status-button', toneClass(kWorkflowStatusTones[status]))}
              aria-pressed={record.workflowStatus === status ? 'true' : 'false'}
              title={key ? `${label} (${key})` : label}
              disabled={busy}
              data-testid={`review-status-${status}`}
              onClick={() => setStatus(status)}
            >
              {label}
            </button>
          );
        })}
      </div>
      {record.workflowStatus === 'conflict' ? <p class="kb-review-conflict kvo-tone-danger">{kConflictNote}</p> : null}
      <dl class="kb-review-facts">
        <div>
          <dt>Annotations</dt>
          <dd>{annotationCount.toLocaleString()}</dd>
        </div>
        <div>
          <dt>Size</dt>
          <dd>{imageSizeText(record.width, record.height)}</dd>
        </div>
        <div>
          <dt>Split</dt>
          <dd>{kSplitLabels[record.split] ?? 'Unassigned'}</dd>
        </div>
      </dl>
      <ClassCounts shell={shell} imageId={imageId} count={annotationCount} />
      <ImageFindings imageId={imageId} />
      <section class="kb-review-tags">
        <h3>QC tags</h3>
        <div class="kb-review-toggles" role="group" aria-label="QC tags">
          {toggles.map((tag) => (
            <button
              key={qcTagKey(tag)}
              type="button"
              class="kvo-chip kvo-tone-accent"
              aria-pressed={has(tag) ? 'true' : 'false'}
              data-testid={`qc-toggle-${qcTagKey(tag)}`}
              onClick={() => sendTags(toggleQcTag(tagQueue.base(imageId, tags), tag))}
            >
              <span class="kvo-chip-label">{qcTagLabel(tag)}</span>
            </button>
          ))}
        </div>
        <form
          class="kb-review-custom"
          onSubmit={(e) => {
            e.preventDefault();
            const next = withCustomTag(tagQueue.base(imageId, tags), custom);
            setCustom('');
            if (next) sendTags(next);
          }}
        >
          <input
            class="kvo-input"
            aria-label="Custom tag"
            placeholder="Custom tag"
            maxLength={kCustomTagMax}
            value={custom}
            onInput={(e) => setCustom(e.currentTarget.value)}
          />
          <Button size="sm" type="submit" disabled={custom.trim() === ''}>
            Add
          </Button>
        </form>
        {tagError ? <p class="kb-review-error" role="alert">{tagError}</p> : null}
        {tags.map((tag) => (
          <button
            key={qcTagKey(tag)}
            type="button"
            class="app-link-button kb-review-all"
            onClick={() => shell.openScope({ qc: `tag:${qcTagKey(tag)}` })}
          >
            Review all tagged {qcTagLabel(tag)}
          </button>
        ))}
      </section>
    </div>
  );
}
