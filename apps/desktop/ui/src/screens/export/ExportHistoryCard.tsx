// The dashboard's list of past exports, each record forgettable.
import { useEffect, useRef, useState } from 'preact/hooks';
import { exportsHistoryClear, exportsHistoryList, exportsHistoryRemove } from '../../bridge/commands/export';
import { errorMessage } from '../../bridge/ipc';
import type { ExportHistory, ExportRecord } from '../../bridge/types';
import { Badge, Button, counted, countedOf, IconButton } from '../../ui';
import { timeSince } from '../recents/recents-model';
import { classesUsed, formatNumber } from './model';

export interface ExportHistoryCardProps {
  projectId: string;
  /** The shell's data counter: the list is read again when it moves. */
  refresh: number;
  preview?: number;
}

export const kSplitsKept = 'splits kept as they were';
export function splitFact(entry: ExportRecord): string {
  const plan = entry.splitPlan;
  if (plan) return `split ${plan.seed} (${plan.train}/${plan.validation}/${plan.test})`;
  return entry.seed === undefined || entry.seed === null ? kSplitsKept : `split seed ${entry.seed}`;
}

export const fingerprintTip = (entry: ExportRecord) =>
  `Identifies the exact settings this export used · ${entry.format}${entry.exportedByName ? ` · ${entry.exportedByName}` : ''}`;

export function ExportHistoryCard({ projectId, refresh, preview = 3 }: ExportHistoryCardProps) {
  const [entries, setEntries] = useState<ExportRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const [confirmId, setConfirmId] = useState<string | null>(null);
  const [confirmAll, setConfirmAll] = useState(false);
  const [busy, setBusy] = useState(false);
  // Each read and change takes a number; only the newest may answer, and only while shown.
  const latest = useRef(0);
  const shownRef = useRef(true);
  useEffect(() => {
    shownRef.current = true;
    return () => {
      shownRef.current = false;
      latest.current++;
    };
  }, []);

  useEffect(() => {
    const token = ++latest.current;
    exportsHistoryList().then(
      (history) => {
        if (token !== latest.current) return;
        setEntries(history.entries);
        setError(null);
      },
      (failure) => {
        if (token === latest.current) setError(errorMessage(failure));
      },
    );
  }, [projectId, refresh]);

  const change = async (call: () => Promise<ExportHistory>) => {
    const token = ++latest.current;
    setBusy(true);
    try {
      const history = await call();
      if (token !== latest.current) return;
      setEntries(history.entries);
      setError(null);
    } catch (failure) {
      if (token === latest.current) setError(errorMessage(failure));
    } finally {
      if (shownRef.current) {
        setBusy(false);
        setConfirmId(null);
        setConfirmAll(false);
      }
    }
  };

  if (entries === null || entries.length === 0) {
    if (error) {
      return (
        <p class="kx-history-status" role="status" data-testid="export-history">
          Could not read the export history: {error}
        </p>
      );
    }
    return entries === null ? null : (
      <p class="kx-history-status kx-muted" data-testid="export-history">
        Nothing exported yet.
      </p>
    );
  }

  const shown = showAll ? entries : entries.slice(0, preview);
  return (
    <section class="kx-history" aria-label="Export history" data-testid="export-history">
      {error ? (
        <p class="kx-history-error" role="status">
          {error}
        </p>
      ) : null}
      <ul class="kx-history-list">
        {shown.map((entry) => {
          const confirming = confirmId === entry.id;
          return (
            <li key={entry.id} class="kx-history-entry" data-testid="export-history-entry">
              <div class="kx-history-head">
                <span class="kx-history-name" title={entry.destination}>
                  {entry.name}
                </span>
                <span class="kx-muted">{timeSince(entry.exportedAt)}</span>
                {confirming ? null : (
                  <IconButton
                    icon="trash"
                    size="sm"
                    label={`Forget the record of ${entry.name}`}
                    onClick={() => {
                      setConfirmAll(false);
                      setConfirmId(entry.id);
                    }}
                  />
                )}
              </div>
              {confirming ? (
                <div class="kx-confirm" role="group">
                  <span>Forget this record? The exported folder is not deleted.</span>
                  <Button size="sm" variant="quiet" disabled={busy} onClick={() => setConfirmId(null)}>
                    Keep it
                  </Button>
                  <Button size="sm" variant="danger" disabled={busy} onClick={() => void change(() => exportsHistoryRemove(entry.id))}>
                    Forget it
                  </Button>
                </div>
              ) : (
                <div class="kx-history-facts">
                  <span>{counted(entry.imageCount, 'image')}</span>
                  <span>{counted(entry.annotationCount, 'annotation')}</span>
                  <span>{countedOf(classesUsed(entry.countsByClass), entry.countsByClass.length, 'class', 'classes')}</span>
                  <span>{splitFact(entry)}</span>
                  <Badge title={fingerprintTip(entry)}>{entry.configFingerprint}</Badge>
                </div>
              )}
            </li>
          );
        })}
      </ul>
      <div class="kx-history-foot">
        {entries.length > preview ? (
          <button type="button" class="app-link-button" onClick={() => setShowAll((a) => !a)}>
            {showAll ? 'Show fewer' : `Show all ${formatNumber(entries.length)}`}
          </button>
        ) : null}
        {confirmAll ? (
          <div class="kx-confirm" role="group">
            <span>Forget all {formatNumber(entries.length)}? The exported folders are not deleted.</span>
            <Button size="sm" variant="quiet" disabled={busy} onClick={() => setConfirmAll(false)}>
              Keep them
            </Button>
            <Button size="sm" variant="danger" disabled={busy} onClick={() => void change(exportsHistoryClear)}>
              Forget all
            </Button>
          </div>
        ) : (
          <Button
            size="sm"
            variant="quiet"
            onClick={() => {
              setConfirmId(null);
              setConfirmAll(true);
            }}
          >
            Forget all
          </Button>
        )}
      </div>
    </section>
  );
}
