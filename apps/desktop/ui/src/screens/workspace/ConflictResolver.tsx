// "Choose which version to keep": each image that changed both here and in the shared folder,
// with both versions drawn over it, resolved one by one or in bulk.
import { useEffect, useRef, useState } from 'preact/hooks';
import { imagesGet } from '../../bridge/commands/images';
import { workspaceGetConflict, workspaceResolveConflict, workspaceResolveConflicts } from '../../bridge/commands/workspace';
import { getImageView, getThumbnail } from '../../bridge/images';
import { errorMessage } from '../../bridge/ipc';
import type { Annotation, ClassSummary, ConflictDetails } from '../../bridge/types';
import { useModalFocus } from '../../ui/focus-trap';
import { useShell } from '../../shell/shell-context';
import { Button, cx, Icon, ReviewStatusBadge, ThumbnailImage } from '../../ui';
import { reloadEditorFor } from './actions';
import { className, describeAnnotation, differenceSummary, kOnlyStatusDiffers, kSameAnnotations, shapeOf } from './conflict-summary';

export const kResolverTitle = 'Choose which version to keep';
/** Details are read for the shown image and this many on each side of it. */
export const kDetailNeighbours = 2;

export function resolverLede(count: number): string {
  const head =
    count === 1
      ? '1 image changed both here and in the shared folder.'
      : `${count.toLocaleString()} images changed both here and in the shared folder.`;
  return `${head} Nothing is discarded until you choose. You can close this and come back to it.`;
}

function annotationsLine(d: ConflictDetails): string {
  const summary = differenceSummary(d.mine, d.theirs);
  const head = summary ? `Annotations: ${summary}.` : kOnlyStatusDiffers;
  return d.lastTouchedBy ? `${head} Last changed here by ${d.lastTouchedBy}.` : head;
}

/** The image itself: the view's own file when it has one, else the thumbnail. */
function useImageUrl(imageId: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let late = false;
    setUrl(null);
    getImageView(imageId)
      .then((view) =>
        view.source.kind === 'direct' && view.source.asset?.url
          ? view.source.asset.url
          : getThumbnail(imageId).then((t) => t.asset.url),
      )
      .then(
        (found) => !late && setUrl(found),
        () => {},
      );
    return () => {
      late = true;
    };
  }, [imageId]);
  return url;
}

/** An image as the list names it: its path in the dataset; its id only when that cannot be read. */
function ImageName({ imageId }: { imageId: string }) {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let late = false;
    setName(null);
    imagesGet(imageId).then(
      (record) => !late && setName(record.relativePath),
      () => !late && setName(imageId),
    );
    return () => {
      late = true;
    };
  }, [imageId]);
  return (
    <code class="ws-resolver-name" title={name ?? undefined} data-testid="conflict-item-name">
      {name ?? '…'}
    </code>
  );
}

function Shapes({ annotations, side }: { annotations: Annotation[]; side: 'mine' | 'theirs' }) {
  return (
    <g class={`ws-shapes ws-shapes-${side}`}>
      {annotations.map((a) => {
        const shape = shapeOf(a);
        if (!shape) return null;
        if (shape.kind === 'rect') {
          const cx = shape.x + shape.width / 2;
          const cy = shape.y + shape.height / 2;
          return (
            <rect
              key={a.id}
              x={shape.x}
              y={shape.y}
              width={shape.width}
              height={shape.height}
              transform={shape.angleDeg ? `rotate(${shape.angleDeg} ${cx} ${cy})` : undefined}
            />
          );
        }
        if (shape.kind === 'polygon') return <polygon key={a.id} points={shape.points.map((p) => p.join(',')).join(' ')} />;
        return (
          <g key={a.id}>
            {shape.points.map(([x, y], i) => (
              <circle key={i} cx={x} cy={y} r={4} />
            ))}
          </g>
        );
      })}
    </g>
  );
}

function Overlay({ imageId, details }: { imageId: string; details: ConflictDetails }) {
  const url = useImageUrl(imageId);
  const w = Math.max(1, details.width);
  const h = Math.max(1, details.height);
  return (
    <div class="ws-overlay" data-testid="conflict-overlay">
      <svg viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="xMidYMid meet" role="img" aria-label="Both versions over the image">
        {url ? <image href={url} x={0} y={0} width={w} height={h} /> : <rect class="ws-overlay-blank" width={w} height={h} />}
        <Shapes annotations={details.theirs} side="theirs" />
        <Shapes annotations={details.mine} side="mine" />
      </svg>
    </div>
  );
}

function SideList({ title, annotations, classes }: { title: string; annotations: Annotation[]; classes: readonly ClassSummary[] }) {
  return (
    <div class="ws-side-list">
      <h4>{title}</h4>
      {annotations.length === 0 ? (
        <p>No annotations</p>
      ) : (
        <ul>
          {annotations.map((a) => (
            <li key={a.id}>{`${className(classes, a.classId)} · ${describeAnnotation(a)}`}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function ConflictResolver() {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  // Its own copy: ids reported while it is open do not join it.
  const [ids, setIds] = useState<string[]>(() => [...shell.state.conflictedImageIds]);
  const [shownId, setShownId] = useState<string | null>(() => shell.state.conflictedImageIds[0] ?? null);
  const [selected, setSelected] = useState<ReadonlySet<string>>(new Set());
  const [details, setDetails] = useState<ReadonlyMap<string, ConflictDetails>>(new Map());
  const [failures, setFailures] = useState<ReadonlyMap<string, string>>(new Map());
  const [error, setError] = useState<string | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [showDetails, setShowDetails] = useState(false);
  const requested = useRef(new Set<string>());
  const card = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);

  const close = () => {
    const s = ref.current;
    s.setConflicts([]);
    s.raise('data', 'sync');
    reloadEditorFor(s);
  };
  useModalFocus(card, closeButton, close);

  // Details of the shown image and its neighbours, each read once for the dialog's life.
  const shownIndex = shownId ? ids.indexOf(shownId) : -1;
  useEffect(() => {
    if (shownIndex < 0) return;
    const window = ids.slice(Math.max(0, shownIndex - kDetailNeighbours), shownIndex + kDetailNeighbours + 1);
    for (const id of window) {
      if (requested.current.has(id)) continue;
      requested.current.add(id);
      workspaceGetConflict(id).then(
        (d) => setDetails((m) => new Map(m).set(id, d)),
        (failure) => setFailures((m) => new Map(m).set(id, errorMessage(failure))),
      );
    }
  }, [ids, shownIndex]);

  // Every image of its copy resolved: it closes as its Close button does.
  useEffect(() => {
    if (ids.length === 0) close();
  }, [ids.length]);

  const remove = (gone: readonly string[]) => {
    const goneSet = new Set(gone);
    const rest = ids.filter((id) => !goneSet.has(id));
    setIds(rest);
    setSelected((s) => new Set([...s].filter((id) => !goneSet.has(id))));
    if (shownId && goneSet.has(shownId)) setShownId(rest[0] ?? null);
  };

  const choose = async (call: () => Promise<void>, gone: readonly string[]) => {
    setChoosing(true);
    setError(null);
    try {
      await call();
      remove(gone);
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setChoosing(false);
    }
  };

  const bulk = selected.size > 0 ? ids.filter((id) => selected.has(id)) : ids;
  const shown = shownId ? details.get(shownId) : undefined;
  const shownError = error ?? (shownId ? failures.get(shownId) : undefined) ?? null;

  return (
    <div class="kvo-modal-backdrop" data-testid="conflict-backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div
        ref={card}
        class="kvo-modal-card ws-resolver"
        role="dialog"
        aria-modal="true"
        aria-labelledby="ws-resolver-title"
        data-testid="conflict-resolver"
      >
        <header class="ws-resolver-head">
          <div>
            <h2 id="ws-resolver-title" class="ws-dialog-title">
              {kResolverTitle}
            </h2>
            <p class="ws-resolver-lede" data-testid="conflict-lede">
              {resolverLede(ids.length)}
            </p>
          </div>
          <button
            ref={closeButton}
            type="button"
            class="kvo-button kvo-button-quiet kvo-button-sm"
            data-testid="conflict-close"
            onClick={close}
          >
            Close
          </button>
        </header>
        <div class="ws-resolver-body">
          <section class="ws-resolver-list" aria-label="Conflicted images">
            <h3>Conflicted images</h3>
            <ul>
              {ids.map((id) => {
                const d = details.get(id);
                const summary = d ? differenceSummary(d.mine, d.theirs) || kSameAnnotations : null;
                return (
                  <li key={id}>
                    <button
                      type="button"
                      class={cx('ws-resolver-item', id === shownId && 'is-shown', selected.has(id) && 'is-selected')}
                      aria-pressed={selected.has(id) ? 'true' : 'false'}
                      aria-current={id === shownId ? 'true' : undefined}
                      data-testid="conflict-item"
                      data-image-id={id}
                      onClick={(event) => {
                        if (event.ctrlKey || event.metaKey) {
                          setSelected((s) => {
                            const next = new Set(s);
                            if (next.has(id)) next.delete(id);
                            else next.add(id);
                            return next;
                          });
                        } else {
                          setShownId(id);
                          setError(null);
                        }
                      }}
                    >
                      <span class="ws-resolver-thumb">
                        <ThumbnailImage imageId={id} />
                      </span>
                      <span class="ws-resolver-item-text">
                        <ImageName imageId={id} />
                        {summary ? <span class="ws-resolver-summary">{summary}</span> : null}
                      </span>
                      {selected.has(id) ? <Icon name="check" size={15} /> : null}
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
          <section class="ws-resolver-detail" aria-live="polite">
            {shownError ? (
              <p class="ws-error" role="alert" data-testid="conflict-error">
                {shownError}
              </p>
            ) : null}
            {shownId && shown ? (
              <>
                <div class="ws-sides">
                  <div class="ws-side">
                    <span class="ws-side-name ws-legend-mine">Yours</span>
                    <ReviewStatusBadge status={shown.mineWorkflowStatus} />
                  </div>
                  <div class="ws-side">
                    <span class="ws-side-name ws-legend-theirs">Theirs</span>
                    <ReviewStatusBadge status={shown.theirsWorkflowStatus} />
                  </div>
                </div>
                <Overlay imageId={shownId} details={shown} />
                <p class="ws-annotations-line" data-testid="conflict-annotations">
                  {annotationsLine(shown)}
                </p>
                <p class="ws-legend">
                  <span class="ws-legend-mine">
                    <span class="ws-legend-swatch" aria-hidden="true" /> Yours
                  </span>
                  <span class="ws-legend-theirs">
                    <span class="ws-legend-swatch" aria-hidden="true" /> Theirs
                  </span>
                </p>
                <div class="ws-choices">
                  <Button
                    variant="primary"
                    disabled={choosing}
                    data-testid="keep-yours"
                    onClick={() => void choose(() => workspaceResolveConflict(shownId, true), [shownId])}
                  >
                    Keep yours
                  </Button>
                  <Button
                    variant="secondary"
                    disabled={choosing}
                    data-testid="keep-theirs"
                    onClick={() => void choose(() => workspaceResolveConflict(shownId, false), [shownId])}
                  >
                    Keep theirs
                  </Button>
                </div>
                <button
                  type="button"
                  class="app-link-button"
                  aria-expanded={showDetails ? 'true' : 'false'}
                  onClick={() => setShowDetails((v) => !v)}
                >
                  {showDetails ? 'Hide details' : 'Show details'}
                </button>
                {showDetails ? (
                  <div class="ws-side-lists">
                    <SideList title="Yours" annotations={shown.mine} classes={shell.project?.classes ?? []} />
                    <SideList title="Theirs" annotations={shown.theirs} classes={shell.project?.classes ?? []} />
                  </div>
                ) : null}
              </>
            ) : shownId && !shownError ? (
              <p class="ws-muted">Loading…</p>
            ) : null}
          </section>
        </div>
        <footer class="ws-resolver-foot">
          <span data-testid="conflict-scope">
            {selected.size > 0 ? `${selected.size.toLocaleString()} selected` : 'Applies to every remaining image'}
          </span>
          <div class="ws-choices">
            <Button
              variant="secondary"
              disabled={choosing || bulk.length === 0}
              data-testid="keep-yours-all"
              onClick={() => void choose(() => workspaceResolveConflicts(bulk, true), bulk)}
            >
              {`Keep yours for all ${bulk.length.toLocaleString()}`}
            </Button>
            <Button
              variant="secondary"
              disabled={choosing || bulk.length === 0}
              data-testid="keep-theirs-all"
              onClick={() => void choose(() => workspaceResolveConflicts(bulk, false), bulk)}
            >
              {`Keep theirs for all ${bulk.length.toLocaleString()}`}
            </Button>
          </div>
        </footer>
      </div>
    </div>
  );
}
