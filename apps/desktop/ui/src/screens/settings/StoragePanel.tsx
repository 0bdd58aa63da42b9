// "Storage": what the application keeps on this computer, and freeing it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { storageCleanup, storageSummary } from '../../bridge/commands/storage';
import { onStorageJob, type Unlisten } from '../../bridge/events';
import { errorMessage } from '../../bridge/ipc';
import { Badge, Button, formatSize, ProgressBar } from '../../ui';
import { NumberRow } from './fields';
import type { StoragePanelProps } from './hosted';
import {
  confirmItems,
  initialSelection,
  lowDiskWarning,
  lowVolumes,
  newStorageJobId,
  progressLine,
  resultLines,
  safeItems,
  selectedBytes,
  toggled,
  volumeLine,
  type CleanupResult,
  type StorageJobEvent,
  type StorageReport,
} from './storage-rules';

export function StoragePanel({ lowDiskWarningGb, onSaveLowDiskWarningGb }: StoragePanelProps) {
  const [report, setReport] = useState<StorageReport | null>(null);
  const [selection, setSelection] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<string | null>(null);
  const [result, setResult] = useState<{ answer: CleanupResult; labels: Map<string, string> } | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  const load = async () => {
    try {
      const next = (await storageSummary()) as StorageReport;
      if (!alive.current) return;
      setReport(next);
      setSelection(initialSelection(next));
    } catch (failure) {
      if (alive.current) setError(errorMessage(failure));
    }
  };

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  const cleanUp = async (ids: string[]) => {
    if (!report || ids.length === 0) return;
    const labels = new Map(report.items.map((i) => [i.id, i.label]));
    const jobId = newStorageJobId();
    setBusy(true);
    setError(null);
    setResult(null);
    setConfirming(null);
    let unlisten: Unlisten | null = null;
    try {
      unlisten = await onStorageJob<StorageJobEvent>(jobId, (event) => {
        if (event.status === 'running' && alive.current) setProgress(progressLine(event, labels));
      });
    } catch {
      // Without events the cleanup still runs, only without a progress line.
    }
    try {
      const answer = (await storageCleanup(ids, jobId)) as CleanupResult;
      if (alive.current) setResult({ answer, labels });
    } catch (failure) {
      if (alive.current) setError(errorMessage(failure));
    } finally {
      unlisten?.();
      if (alive.current) {
        setProgress(null);
        setBusy(false);
        await load();
      }
    }
  };

  const safe = safeItems(report);
  const toConfirm = confirmItems(report);
  const selected = selectedBytes(report, selection);
  const low = lowVolumes(report, lowDiskWarningGb);

  return (
    <div class="settings-storage" data-testid="settings-storage-panel">
      <div class="settings-row-stacked">
        <span class="settings-label">Storage</span>
        <p class="settings-row-hint">
          Free up space taken by caches, interrupted downloads, and other data Kestrova can rebuild. Nothing you created is
          touched.
        </p>
      </div>
      {report?.volumes.map((volume) => {
        const isLow = low.includes(volume);
        return (
          <div class="settings-storage-volume" key={volume.label}>
            <span>{volumeLine(volume)}</span>
            <ProgressBar
              size="sm"
              value={volume.totalBytes - volume.freeBytes}
              max={volume.totalBytes}
              tone={isLow ? 'warning' : 'accent'}
              label={`${volume.label} disk use`}
            />
          </div>
        );
      })}
      {low.length > 0 ? (
        <div class="settings-storage-warning" role="alert">
          {lowDiskWarning(low, report?.reclaimableSafeBytes ?? 0)}
        </div>
      ) : null}
      {!report && !error ? <p class="settings-row-hint">Calculating…</p> : null}
      {report && safe.length === 0 && toConfirm.length === 0 ? (
        <p class="settings-row-hint">Nothing to clean up right now.</p>
      ) : null}
      {safe.length > 0 ? (
        <>
          <ul class="settings-storage-list" aria-label="Safe to clean up">
            {safe.map((item) => (
              <li class="settings-storage-item" key={item.id} data-item-id={item.id}>
                <label>
                  <input
                    type="checkbox"
                    checked={selection.includes(item.id)}
                    disabled={!item.reclaimable || busy}
                    onChange={() => setSelection((s) => toggled(s, item.id))}
                  />
                  <span class="settings-storage-name">
                    {item.label}
                    <span class="settings-mirror-meta">{item.blockedReason ?? item.detail}</span>
                  </span>
                </label>
                <span class="settings-storage-size">{formatSize(item.bytes)}</span>
              </li>
            ))}
          </ul>
          <div class="settings-storage-actions">
            <Button size="sm" disabled={selected === 0 || busy} loading={busy} onClick={() => void cleanUp(selection)}>
              {`Clean up ${formatSize(selected)}`}
            </Button>
            {progress ? <span class="settings-storage-progress">{progress}</span> : null}
          </div>
        </>
      ) : null}
      {toConfirm.length > 0 ? (
        <>
          <h6 class="settings-storage-heading">Larger downloads</h6>
          <p class="settings-row-hint">These can be downloaded again, but it takes time. Each one is confirmed.</p>
          <ul class="settings-storage-list" aria-label="Needs confirmation">
            {toConfirm.map((item) =>
              confirming === item.id ? (
                <li class="settings-storage-item settings-mirror-confirm" key={item.id} data-item-id={item.id}>
                  <span class="settings-storage-name">{`Remove ${item.label}?`}</span>
                  <Button size="sm" variant="danger" disabled={busy} onClick={() => void cleanUp([item.id])}>
                    Remove
                  </Button>
                  <Button size="sm" variant="quiet" onClick={() => setConfirming(null)}>
                    Keep it
                  </Button>
                </li>
              ) : (
                <li class="settings-storage-item" key={item.id} data-item-id={item.id}>
                  <span class="settings-storage-name">
                    {item.label}
                    <span class="settings-mirror-meta">
                      {formatSize(item.bytes)}{' '}
                      <Badge tone={item.reclaimable ? 'ok' : 'warning'}>
                        {item.reclaimable ? 'Safe to remove' : 'In use'}
                      </Badge>{' '}
                      {item.blockedReason ?? item.detail}
                    </span>
                  </span>
                  <Button
                    size="sm"
                    variant="quiet"
                    disabled={!item.reclaimable || busy}
                    onClick={() => setConfirming(item.id)}
                  >
                    Remove
                  </Button>
                </li>
              ),
            )}
          </ul>
        </>
      ) : null}
      {result ? (
        <div class="settings-storage-result" role="status">
          {resultLines(result.answer, report, result.labels).map((line, i) => (
            <p key={i}>{line}</p>
          ))}
        </div>
      ) : null}
      <NumberRow
        label="Low disk space warning"
        hint="Show a warning here when free space drops below this. Zero turns it off."
        value={lowDiskWarningGb}
        min={0}
        max={4096}
        unit="GB"
        rule="always"
        ariaLabel="Warn when free space is below (GB)"
        onSend={onSaveLowDiskWarningGb}
      />
      {error ? <p class="settings-mirror-error">{error}</p> : null}
    </div>
  );
}
