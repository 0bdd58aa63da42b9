// The filmstrip under the canvas: the scope bar, the bulk bar, the heading with stepping and
// the position box, and a strip that creates only the cells in view.
import { memo } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ImageSummary, WorkflowStatus } from '../../bridge/types';
import { useShell, type ShellApi } from '../../shell/shell-context';
import { filtersFromScope, isScopeFiltered, kEmptyScope } from '../../state/scope';
import { imageBrowserScroll } from '../../state/scroll-memory';
import { IconButton, Button } from '../../ui/Button';
import { Select } from '../../ui/Badge';
import { thumbnailKey } from '../../bridge/images';
import { requestCache } from '../../bridge/request-cache';
import { kThumbnailLoadingLabel, ThumbnailImage } from '../../ui/ThumbnailImage';
import { cx, toneClass } from '../../ui/tone';
import { kWorkflowStatusLabels, kWorkflowStatusTones } from '../../ui/workflow-status';
import { useOthersByImage, viewedBySuffix, viewerMark } from '../collaboration/presence';
import { CreateSplitFromSelection, MoveToSet } from '../review-sets';
import { isEditableTarget } from '../shortcuts/dispatcher';
import { bulkUpdate, jumpTo, jumpToEdge, selectAllMatching, stepImage, undoBulk } from './actions';
import type { WindowState } from './list-window';
import {
  bulkTagKeys,
  cellName,
  cellTitle,
  centringScroll,
  clickMarks,
  kCellOverscan,
  kCellWidth,
  kExtendWithin,
  kListLoadFailed,
  kThumbnailSettleMs,
  kSettableStatuses,
  positionBoxTarget,
  qcKeyLabel,
  qcTagFromKey,
  scopeChips,
  scopeCountText,
  visibleRange,
} from './model';
import { bulkOffer, listWindow, markAnchor, useListWindow, useShared } from './store';
import './browser.css';

const scrollKey = (shell: ShellApi) =>
  `${shell.project?.projectId ?? ''}\u0000${JSON.stringify(filtersFromScope(shell.state.scope) ?? null)}`;

function ScopeBar({ shell, total }: { shell: ShellApi; total: number | null }) {
  const { scope } = shell.state;
  if (!isScopeFiltered(scope)) return null;
  const chips = scopeChips(scope, shell.data.reviewSets.value?.sets ?? null);
  return (
    <div class="kb-scope" data-testid="scope-bar">
      <span class="kb-scope-count">{total === null ? 'Images in' : scopeCountText(total)}</span>
      {chips.map((chip) => (
        <button
          key={chip.field}
          type="button"
          class="kvo-chip kb-scope-chip"
          title={`Remove the filter ${chip.label}`}
          onClick={() => shell.applyScope({ ...scope, [chip.field]: '' })}
        >
          <span class="kvo-chip-label">{chip.label}</span>
          <span aria-hidden="true">×</span>
        </button>
      ))}
      {chips.length >= 2 ? (
        <button type="button" class="app-link-button" onClick={() => shell.applyScope(kEmptyScope)}>
          Show all images
        </button>
      ) : null}
    </div>
  );
}

function TagSelect({ label, keys, disabled, onPick }: { label: string; keys: string[]; disabled: boolean; onPick: (key: string) => void }) {
  return (
    <Select
      aria-label={label}
      value=""
      disabled={disabled}
      onChange={(e) => {
        const key = e.currentTarget.value;
        e.currentTarget.value = '';
        if (key) onPick(key);
      }}
    >
      <option value="">{label}…</option>
      {keys.map((key) => (
        <option key={key} value={key}>
          {qcKeyLabel(key)}
        </option>
      ))}
    </Select>
  );
}

function BulkBar({ shell }: { shell: ShellApi }) {
  const offer = useShared(bulkOffer);
  const [busy, setBusy] = useState(false);
  const marked = shell.state.imageSelection;
  if (marked.length === 0 && !offer) return null;
  const tagKeys = bulkTagKeys(shell.data.stats.value?.countsByQcTag.map((row) => row.tag) ?? []);
  const run = async (work: Promise<void>) => {
    setBusy(true);
    try {
      await work;
    } finally {
      setBusy(false);
    }
  };
  const tagChange = (key: string, which: 'addTags' | 'removeTags') => {
    const tag = qcTagFromKey(key);
    if (tag) void run(bulkUpdate(shell, { [which]: [tag] }));
  };
  return (
    <div class="kb-bulk" role="toolbar" aria-label="Marked images" data-testid="bulk-bar">
      {marked.length > 0 ? (
        <>
          <span class="kb-bulk-count">{marked.length.toLocaleString()} selected</span>
          <Select
            aria-label="Set status"
            value=""
            disabled={busy}
            onChange={(e) => {
              const status = e.currentTarget.value as WorkflowStatus | '';
              e.currentTarget.value = '';
              if (status) void run(bulkUpdate(shell, { status }));
            }}
          >
            <option value="">Set status…</option>
            {kSettableStatuses.map((status) => (
              <option key={status} value={status}>
                {kWorkflowStatusLabels[status]}
              </option>
            ))}
          </Select>
          <TagSelect label="Add tag" keys={tagKeys} disabled={busy} onPick={(key) => tagChange(key, 'addTags')} />
          <TagSelect label="Remove tag" keys={tagKeys} disabled={busy} onPick={(key) => tagChange(key, 'removeTags')} />
          <MoveToSet disabled={busy} />
          <CreateSplitFromSelection disabled={busy} />
          <Button size="sm" variant="quiet" disabled={busy} onClick={() => void selectAllMatching(shell)}>
            Select all
          </Button>
          <Button size="sm" variant="quiet" onClick={() => shell.setImageSelection([])}>
            Clear selection
          </Button>
        </>
      ) : null}
      {offer ? (
        <span class="kb-bulk-offer" role="status">
          <span>{offer.text}</span>
          <Button size="sm" variant="secondary" disabled={busy} onClick={() => void run(undoBulk(shell))}>
            Undo
          </Button>
          <Button size="sm" variant="quiet" onClick={() => bulkOffer.set(null)}>
            Dismiss
          </Button>
        </span>
      ) : null}
    </div>
  );
}

function PositionBox({ shell, state }: { shell: ShellApi; state: WindowState }) {
  const [typing, setTyping] = useState<string | null>(null);
  const index = state.images.findIndex((image) => image.id === shell.state.currentImageId);
  const position = index >= 0 ? state.start + index + 1 : null;
  return (
    <span class="kb-position">
      <input
        class="kvo-input kb-position-input"
        aria-label="Image position"
        inputMode="numeric"
        data-testid="position-box"
        value={typing ?? (position === null ? '' : String(position))}
        onFocus={() => setTyping(position === null ? '' : String(position))}
        onInput={(e) => setTyping(e.currentTarget.value.replace(/\D/g, ''))}
        onBlur={() => setTyping(null)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            setTyping(null);
            e.currentTarget.blur();
          } else if (e.key === 'Enter') {
            const target = positionBoxTarget(typing ?? '', position, state.total);
            setTyping(null);
            e.currentTarget.blur();
            if (target !== null) void jumpTo(shell, { position: target });
          }
        }}
      />
      <span class="kb-position-total" data-testid="position-total">
        / {state.total.toLocaleString()}
      </span>
    </span>
  );
}

interface CellProps {
  image: ImageSummary;
  resting: boolean;
  index: number;
  selected: boolean;
  marked: boolean;
  /** Other users on this image, by name. */
  viewers: readonly string[] | undefined;
  onPick: (image: ImageSummary, index: number, event: MouseEvent) => void;
}

/** A cell asks for its thumbnail once the strip rests, so a fast scroll asks for none of the cells it passes. */
function CellThumbnail({ imageId, resting }: { imageId: string; resting: boolean }) {
  const [ready, setReady] = useState(() => resting || requestCache.cache.has(thumbnailKey(imageId)));
  useEffect(() => {
    if (resting && !ready) setReady(true);
  }, [resting, ready]);
  if (ready) return <ThumbnailImage imageId={imageId} />;
  return <div class="thumbnail thumbnail-placeholder" role="img" aria-label={kThumbnailLoadingLabel} />;
}

const kNoViewers: readonly string[] = [];

const Cell = memo(function Cell({ image, index, selected, marked, resting, viewers = kNoViewers, onPick }: CellProps) {
  const tags = image.qcTags.length;
  const mark = viewerMark(viewers);
  return (
    <button
      type="button"
      class={cx('kb-cell', selected && 'is-selected', marked && 'is-marked')}
      style={{ left: `${index * kCellWidth}px` }}
      title={cellTitle(image) + viewedBySuffix(viewers)}
      aria-label={cellName(image)}
      aria-current={selected ? 'true' : undefined}
      aria-pressed={marked ? 'true' : 'false'}
      data-testid="filmstrip-cell"
      data-image-id={image.id}
      onClick={(event) => onPick(image, index, event)}
    >
      <CellThumbnail key={image.id} imageId={image.id} resting={resting} />
      {image.workflowStatus !== 'unreviewed' ? (
        <span class={cx('kb-cell-status', toneClass(kWorkflowStatusTones[image.workflowStatus] ?? 'neutral'))} aria-hidden="true" />
      ) : null}
      {tags > 0 ? (
        <span class="kb-cell-tags" aria-hidden="true">
          ⚑{tags > 1 ? ` ${tags}` : ''}
        </span>
      ) : null}
      {image.annotationCount > 0 ? (
        <span class="kb-cell-count" aria-hidden="true">
          {image.annotationCount.toLocaleString()}
        </span>
      ) : null}
      {mark ? (
        <span class="kb-cell-viewers" aria-hidden="true" data-testid="filmstrip-viewers">
          {mark.initial}
          {mark.more ? <span class="kb-cell-viewers-more">{mark.more}</span> : null}
        </span>
      ) : null}
      {marked ? <span class="kb-cell-mark" aria-hidden="true">✓</span> : null}
      {selected ? <span class="kb-cell-marker" aria-hidden="true" /> : null}
    </button>
  );
});

function Strip({ shell, state }: { shell: ShellApi; state: WindowState }) {
  const viewers = useOthersByImage(shell.state.presence, shell.state.identity);
  const scroller = useRef<HTMLDivElement>(null);
  // Kept at whole cells, so that a scroll within a cell renders nothing.
  const [view, setViewState] = useState({ firstInView: 0, lastInView: 0, width: 0 });
  const setView = ({ left, width }: { left: number; width: number }) => {
    const next = { firstInView: Math.floor(left / kCellWidth), lastInView: Math.ceil((left + width) / kCellWidth), width };
    setViewState((v) => (v.firstInView === next.firstInView && v.lastInView === next.lastInView && v.width === width ? v : next));
  };
  const key = scrollKey(shell);
  const keyRef = useRef(key);
  keyRef.current = key;
  const { images } = state;
  const current = shell.state.currentImageId;
  const marked = shell.state.imageSelection;
  const markedSet = new Set(marked);

  // The strip rests once no scroll came for a moment.
  const [resting, setResting] = useState(true);
  const restTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(restTimer.current), []);
  const measure = () => {
    const el = scroller.current;
    if (!el) return;
    setView({ left: el.scrollLeft, width: el.clientWidth });
    imageBrowserScroll.set(keyRef.current, el.scrollLeft);
    setResting(false);
    clearTimeout(restTimer.current);
    restTimer.current = setTimeout(() => setResting(true), kThumbnailSettleMs);
  };

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setView({ left: el.scrollLeft, width: el.clientWidth });
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setView({ left: el.scrollLeft, width: el.clientWidth }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // A new window for these filters: back to where the strip stood last time.
  const epochSeen = useRef(-1);
  const keySeen = useRef('');
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || state.epoch === epochSeen.current) return;
    const replaced = epochSeen.current !== -1;
    epochSeen.current = state.epoch;
    if (keySeen.current !== key) {
      keySeen.current = key;
      el.scrollLeft = imageBrowserScroll.get(key) ?? 0;
    }
    const index = images.findIndex((image) => image.id === current);
    if (index >= 0) {
      const target = centringScroll(index, el.scrollLeft, el.clientWidth);
      if (target !== null) el.scrollLeft = target;
    }
    if (replaced) setView({ left: el.scrollLeft, width: el.clientWidth });
  }, [state.epoch, key]);

  // Images put in front: the strip moves with them so that the view stays still.
  const shiftSeen = useRef(state.prepended.seq);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || state.prepended.seq === shiftSeen.current) return;
    shiftSeen.current = state.prepended.seq;
    el.scrollLeft += state.prepended.count * kCellWidth;
    setView({ left: el.scrollLeft, width: el.clientWidth });
  }, [state.prepended.seq]);

  // The selected image comes to the middle when it nears an edge.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || !current) return;
    const index = images.findIndex((image) => image.id === current);
    if (index < 0) return;
    const target = centringScroll(index, el.scrollLeft, el.clientWidth);
    if (target === null) return;
    if (typeof el.scrollTo === 'function') el.scrollTo({ left: target, behavior: 'smooth' });
    else el.scrollLeft = target;
  }, [current]);

  const { firstInView, lastInView } = view;
  // Cells are kept in slots by position, so that scrolling moves cells rather than making new ones.
  const slots = Math.ceil(view.width / kCellWidth) + 2 * kCellOverscan + 3;
  const range = visibleRange(firstInView * kCellWidth, Math.max(1, (lastInView - firstInView) * kCellWidth), images.length);
  useEffect(() => {
    if (images.length === 0 || view.width === 0) return;
    if (lastInView >= images.length - kExtendWithin && state.nextCursor !== null) void listWindow.extend('end');
    if (firstInView <= kExtendWithin && state.start > 0) void listWindow.extend('start');
  }, [firstInView, lastInView, images.length, state.nextCursor, state.start]);

  const shellRef = useRef(shell);
  shellRef.current = shell;
  const onPick = useRef((image: ImageSummary, index: number, event: MouseEvent) => {
    const s = shellRef.current;
    const ids = listWindow.state.images.map((i) => i.id);
    const next = clickMarks(
      { marked: s.state.imageSelection, anchor: markAnchor.imageId },
      ids,
      image.id,
      s.state.currentImageId,
      { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey },
    );
    markAnchor.imageId = next.anchor;
    s.setImageSelection(next.marked);
    if (next.select) s.setCurrentImage(image.id, index);
  }).current;

  return (
    <div class="kb-strip" ref={scroller} onScroll={measure} data-testid="filmstrip-strip">
      <div class="kb-strip-track" style={{ width: `${images.length * kCellWidth}px` }}>
        {images.slice(range.first, range.end).map((image, i) => (
          <Cell
            key={(range.first + i) % slots}
            image={image}
            index={range.first + i}
            selected={image.id === current}
            marked={markedSet.has(image.id)}
            viewers={viewers.get(image.id)}
            resting={resting}
            onPick={onPick}
          />
        ))}
      </div>
    </div>
  );
}

export function Filmstrip() {
  const shell = useShell();
  const state = useListWindow();
  const { scope, currentImageId } = shell.state;
  const filtered = isScopeFiltered(scope);
  const index = state.images.findIndex((image) => image.id === currentImageId);
  const position = index >= 0 ? state.start + index + 1 : null;
  const empty = state.images.length === 0;

  const reported = useRef<string | null>(null);
  useEffect(() => {
    if (state.error && state.error !== reported.current) shell.showToast(kListLoadFailed + state.error);
    reported.current = state.error;
  }, [state.error]);

  const onKeyDown = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && !event.shiftKey && event.key.toLowerCase() === 'a' && !isEditableTarget(event.target)) {
      event.preventDefault();
      event.stopPropagation();
      void selectAllMatching(shell);
    }
  };

  let body;
  if (state.error && empty) {
    body = (
      <div class="kb-strip-note" role="alert">
        <span>Images could not be loaded: {state.error}</span>
        <Button size="sm" onClick={() => void listWindow.retry()}>
          Retry
        </Button>
      </div>
    );
  } else if (state.loading && empty) {
    body = <p class="kb-strip-note">Loading images…</p>;
  } else if (empty) {
    body = <p class="kb-strip-note">No images match the current filter.</p>;
  } else {
    body = <Strip shell={shell} state={state} />;
  }

  return (
    <section class="kb-filmstrip" aria-label="Filmstrip" data-testid="filmstrip" onKeyDown={onKeyDown}>
      <ScopeBar shell={shell} total={state.loading && empty ? null : state.total} />
      <BulkBar shell={shell} />
      <div class="kb-head">
        <h2>Images</h2>
        <span class="kb-head-scope">{filtered ? 'Filtered' : 'All images'}</span>
        {state.error && !empty ? (
          <span class="kb-head-error" role="alert">
            Images could not be loaded: {state.error}{' '}
            <button type="button" class="app-link-button" onClick={() => void listWindow.retry()}>
              Retry
            </button>
          </span>
        ) : null}
        <span class="kb-head-gap" />
        <Button size="sm" variant="quiet" disabled={state.total === 0} onClick={() => void selectAllMatching(shell)}>
          Select all
        </Button>
        <IconButton
          icon="chevronsLeft"
          size="sm"
          label="First image (Home)"
          disabled={empty || position === 1}
          onClick={() => jumpToEdge(shell, 'first')}
        />
        <IconButton icon="chevronLeft" size="sm" label="Previous image (A / ←)" disabled={empty} onClick={() => stepImage(shell, -1)} />
        <PositionBox shell={shell} state={state} />
        <IconButton icon="chevronRight" size="sm" label="Next image (D / →)" disabled={empty} onClick={() => stepImage(shell, 1)} />
        <IconButton
          icon="chevronsRight"
          size="sm"
          label="Last image (End)"
          disabled={empty || position === state.total}
          onClick={() => jumpToEdge(shell, 'last')}
        />
        <IconButton icon="close" size="sm" label="Close filmstrip" onClick={() => shell.setFilmstripShown(false)} />
      </div>
      {body}
    </section>
  );
}
