// "Pick up where you left off": the recent datasets of the start screen, with their
// reachability, and pinning, forgetting and clearing.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { recentsClear, recentsList, recentsProbe, recentsRemove, recentsSetPinned } from '../../bridge/commands/app';
import { formatLabel } from '../../bridge/formats';
import { Badge, Button, Icon, IconButton, TextInput, cx, formatCount } from '../../ui';
import {
  filtered,
  isOpenable,
  kFilterThreshold,
  kStatusTexts,
  ordered,
  timeSince,
  withStatuses,
  type RecentEntry,
} from './recents-model';
import './recents.css';

export interface RecentsPanelProps {
  /** Starts opening that folder in the open flow. */
  onOpen: (datasetRoot: string) => void;
}

export function RecentsPanel({ onOpen }: RecentsPanelProps) {
  const [entries, setEntries] = useState<RecentEntry[] | null>(null);
  const [confirmRemove, setConfirmRemove] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [manage, setManage] = useState(false);
  const [filter, setFilter] = useState('');
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const load = useCallback(async () => {
    let list: RecentEntry[];
    try {
      list = ((await recentsList()) as RecentEntry[]).map((e) => ({ ...e, status: e.status ?? 'checking' }));
    } catch {
      list = [];
    }
    if (!alive.current) return;
    setEntries(list);
    if (list.length === 0) return;
    try {
      const rows = await recentsProbe(list.map((e) => e.datasetRoot));
      if (alive.current) setEntries((held) => (held ? withStatuses(held, rows) : held));
    } catch {
      // The entries stay as they are: still checking, and openable.
    }
  }, []);

  useEffect(() => void load(), [load]);

  if (!entries || entries.length === 0) return null;

  const shown = filtered(ordered(entries), filter);
  const showFilter = entries.length > kFilterThreshold || manage;

  const activate = (e: RecentEntry) => {
    if (isOpenable(e.status)) onOpen(e.datasetRoot);
    else if (e.status === 'unreachable') void load();
    else setConfirmRemove(e.datasetRoot);
  };
  const togglePin = async (e: RecentEntry) => {
    try {
      await recentsSetPinned(e.datasetRoot, !e.pinned);
      await load();
    } catch {
      // Nothing changes.
    }
  };
  const remove = async (root: string) => {
    try {
      await recentsRemove(root);
      setConfirmRemove(null);
      await load();
    } catch {
      setConfirmRemove(null);
    }
  };
  const clearAll = async () => {
    try {
      await recentsClear();
      setConfirmClear(false);
      setFilter('');
      await load();
    } catch {
      setConfirmClear(false);
    }
  };

  return (
    <section class="recents-panel" aria-labelledby="recents-title" data-testid="recents-panel">
      <header class="recents-header">
        <h2 id="recents-title" class="recents-title">
          Pick up where you left off
        </h2>
        <Badge tone="muted" title={`${entries.length} recent datasets`}>
          {formatCount(entries.length)}
        </Badge>
        <span class="recents-header-actions">
          <Button size="sm" variant="quiet" aria-pressed={manage ? 'true' : 'false'} onClick={() => setManage(!manage)}>
            {manage ? 'Done' : 'Manage recent'}
          </Button>
          <Button size="sm" variant="quiet" onClick={() => setConfirmClear(true)}>
            Clear all
          </Button>
        </span>
      </header>

      {confirmClear ? (
        <div class="recents-confirm" role="group" aria-label="Clear recent projects">
          <p>
            Forget all {formatCount(entries.length)} recent projects? This only clears the list — no dataset or annotation
            is deleted.
          </p>
          <span class="recents-confirm-actions">
            <Button size="sm" variant="danger" onClick={() => void clearAll()}>
              Clear the list
            </Button>
            <Button size="sm" variant="quiet" onClick={() => setConfirmClear(false)}>
              Cancel
            </Button>
          </span>
        </div>
      ) : null}

      {showFilter ? (
        <label class="recents-filter">
          <Icon name="search" size={15} />
          <TextInput
            type="search"
            value={filter}
            placeholder="Filter by name or path"
            aria-label="Filter recent projects"
            onInput={(event) => setFilter((event.target as HTMLInputElement).value)}
          />
        </label>
      ) : null}

      <ul class={cx('recents-list', manage && 'recents-list-managing')}>
        {shown.map((e) => (
          <RecentItem
            key={e.datasetRoot + '\u0000' + e.projectId}
            entry={e}
            confirming={confirmRemove === e.datasetRoot}
            onActivate={() => activate(e)}
            onRecheck={() => void load()}
            onTogglePin={() => void togglePin(e)}
            onAskRemove={() => setConfirmRemove(e.datasetRoot)}
            onRemove={() => void remove(e.datasetRoot)}
            onKeep={() => setConfirmRemove(null)}
          />
        ))}
      </ul>
      {shown.length === 0 ? (
        <p class="recents-empty">No recent project matches “{filter.trim()}”.</p>
      ) : null}
    </section>
  );
}

interface RecentItemProps {
  entry: RecentEntry;
  confirming: boolean;
  onActivate: () => void;
  onRecheck: () => void;
  onTogglePin: () => void;
  onAskRemove: () => void;
  onRemove: () => void;
  onKeep: () => void;
}

function RecentItem({ entry: e, confirming, onActivate, onRecheck, onTogglePin, onAskRemove, onRemove, onKeep }: RecentItemProps) {
  const openable = isOpenable(e.status);
  const statusText = kStatusTexts[e.status];
  const since = timeSince(e.lastOpenedAt);
  const detail = openable ? `${formatCount(e.imageCount)} ${e.imageCount === 1 ? 'image' : 'images'} · ${formatLabel(e.format)}` : statusText;
  return (
    <li
      class={cx('recents-item', !openable && 'recents-item-warning', e.pinned && 'recents-item-pinned')}
      data-status={e.status}
      data-testid="recents-item"
    >
      <div class="recents-row">
        <button type="button" class="recents-main" title={e.datasetRoot} onClick={onActivate}>
          <Icon name={openable ? 'folder' : 'alert'} size={18} />
          <span class="recents-text">
            <span class="recents-name">
              <strong>{e.name}</strong>
              {e.pinned ? (
                <span class="recents-pin-mark" title="Pinned project">
                  <Icon name="pin" size={13} />
                </span>
              ) : null}
            </span>
            <span class="recents-detail">
              {detail}
              {since ? ` · ${since}` : ''}
            </span>
            <span class="kvo-visually-hidden">{e.datasetRoot}</span>
          </span>
        </button>
        {e.status === 'missing' || e.status === 'unreachable' ? <Badge tone="warning">{statusText}</Badge> : null}
        {e.status === 'availableOffline' ? <Badge tone="accent">{kStatusTexts.availableOffline}</Badge> : null}
        <span class="recents-actions">
          {e.status === 'unreachable' ? (
            <IconButton size="sm" icon="refresh" label={`Check ${e.name} again`} onClick={onRecheck} />
          ) : null}
          <IconButton
            size="sm"
            icon="pin"
            label={`${e.pinned ? 'Unpin' : 'Pin'} ${e.name}`}
            aria-pressed={e.pinned ? 'true' : 'false'}
            onClick={onTogglePin}
          />
          <IconButton size="sm" icon="close" label={`Remove ${e.name} from recents`} onClick={onAskRemove} />
        </span>
        <button type="button" class="recents-arrow" title="Open dataset" aria-label="Open dataset" onClick={onActivate}>
          <Icon name="chevronRight" size={16} />
        </button>
      </div>
      {confirming ? (
        <div class="recents-confirm" role="group" aria-label={`Remove ${e.name}`}>
          {e.status === 'missing' ? (
            <p>
              <strong>{e.name}</strong> is not where it used to be. If the drive is just disconnected, keep it and try
              again later.
            </p>
          ) : (
            <p>
              Forget <strong>{e.name}</strong>? This only removes it from this list — the dataset itself is untouched.
            </p>
          )}
          <span class="recents-confirm-actions">
            <Button size="sm" variant="danger" onClick={onRemove}>
              Remove from recents
            </Button>
            <Button size="sm" variant="quiet" onClick={onKeep}>
              Keep for later
            </Button>
          </span>
        </div>
      ) : null}
    </li>
  );
}
