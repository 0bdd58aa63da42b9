// "Local copies on this computer", in the application settings.
import { useEffect, useRef, useState } from 'preact/hooks';
import { mirrorDelete, mirrorStorageSummary, syncProbeRemote } from '../../bridge/commands/sync';
import { errorMessage } from '../../bridge/ipc';
import type { MirrorStorageEntry, MirrorStorageSummary } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { Badge, Button } from '../../ui';
import { formatSize } from '../../ui/size';
import { sizeText } from '../open-flow/model';
import { downloadCopy } from './mode';
import { folderName } from './transfer';

/** The storage panel's reason for the same copy, so that both screens say the same. */
export const kOpenCopyReason = 'Close this project to remove its copy.';

type OpenRow = { kind: 'delete'; projectId: string } | { kind: 'resume'; projectId: string; total: string | null | undefined };

/** What the row says of its copy after the shared-folder path. */
export function copyFacts(entry: MirrorStorageEntry, locale?: string): string | null {
  if (entry.pullState === 'inProgress') return null;
  const size = formatSize(entry.sizeBytes);
  if (entry.lastPushAt) {
    const date = new Date(entry.lastPushAt);
    if (!Number.isNaN(date.getTime())) return `Last sent ${date.toLocaleDateString(locale)} · ${size}`;
  }
  return `Never sent back · ${size}`;
}

export function LocalCopiesList() {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  const [summary, setSummary] = useState<MirrorStorageSummary | null>(null);
  const [row, setRow] = useState<OpenRow | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const probeSeq = useRef(0);
  const alive = useRef(true);

  const reload = () =>
    mirrorStorageSummary().then(
      (answer) => alive.current && setSummary(answer),
      () => alive.current && setSummary(null),
    );
  useEffect(() => {
    alive.current = true;
    void reload();
    return () => {
      alive.current = false;
    };
  }, []);

  if (!summary || summary.mirrors.length === 0) return null;
  const fromProject = shell.project !== null;
  const openId = shell.project?.projectId ?? null;

  const openDelete = (projectId: string) => {
    probeSeq.current += 1;
    setRow({ kind: 'delete', projectId });
  };
  const openResume = (entry: MirrorStorageEntry) => {
    const seq = ++probeSeq.current;
    const projectId = entry.projectId ?? '';
    setRow({ kind: 'resume', projectId, total: undefined });
    const settle = (total: string | null) =>
      seq === probeSeq.current && alive.current && setRow({ kind: 'resume', projectId, total });
    syncProbeRemote(entry.remoteRoot).then(
      (answer) => settle(answer.state === 'ready' && answer.estimatedBytes > 0 ? `, ${sizeText(answer.estimatedBytes)} in total` : null),
      () => settle(null),
    );
  };
  const closeRow = () => {
    probeSeq.current += 1;
    setRow(null);
  };
  const remove = async (projectId: string) => {
    setDeleting(true);
    try {
      await mirrorDelete(projectId);
      setError(null);
      await reload();
    } catch (failure) {
      setError(errorMessage(failure));
    } finally {
      setDeleting(false);
      closeRow();
    }
  };
  const resume = (entry: MirrorStorageEntry) => {
    closeRow();
    ref.current.closeDialog('settings');
    void downloadCopy(() => ref.current, entry.remoteRoot, null);
  };

  const budget = summary.budgetBytes !== undefined ? ` Budget: ${formatSize(summary.budgetBytes)}.` : '';
  return (
    <div class="local-copies" data-testid="local-copies">
      <p class="local-copies-lead">
        {formatSize(summary.totalBytes)} total. Deleting a copy does not touch the shared folder.{budget}
      </p>
      <ul class="local-copies-list">
        {summary.mirrors.map((entry) => {
          const id = entry.projectId ?? entry.localRoot;
          const facts = copyFacts(entry);
          const unfinished = entry.pullState === 'inProgress';
          // The open project's own copy cannot go while it is open, whatever its state.
          const inUse = openId !== null && entry.projectId === openId;
          const open = row && row.projectId === id && !inUse ? row : null;
          return (
            <li key={id} class="local-copies-row" data-testid="local-copy-row">
              <div class="local-copies-main">
                <span class="local-copies-root" title={entry.remoteRoot}>
                  {entry.remoteRoot}
                </span>
                {unfinished ? <Badge tone="warning">Download unfinished</Badge> : <span class="local-copies-facts">{facts}</span>}
                {inUse ? (
                  <>
                    <Badge tone="warning">In use</Badge>
                    <span class="local-copies-facts">{kOpenCopyReason}</span>
                  </>
                ) : entry.safeToRemove ? (
                  <Badge tone="ok">Safe to reclaim</Badge>
                ) : null}
                <span class="local-copies-actions">
                  {unfinished && fromProject ? (
                    <Button size="sm" variant="secondary" onClick={() => openResume(entry)}>
                      Resume
                    </Button>
                  ) : null}
                  <Button
                    size="sm"
                    variant="quiet"
                    disabled={inUse}
                    title={inUse ? kOpenCopyReason : undefined}
                    onClick={() => openDelete(id)}
                  >
                    Delete
                  </Button>
                </span>
              </div>
              {open?.kind === 'delete' ? (
                <div class="local-copies-confirm" role="group" aria-label="Delete this copy">
                  <span>Delete this copy? Any saved changes that were never sent to the shared folder will be lost.</span>
                  <Button size="sm" variant="danger" disabled={deleting} onClick={() => void remove(id)}>
                    Delete the copy
                  </Button>
                  <Button size="sm" variant="quiet" disabled={deleting} onClick={closeRow}>
                    Keep it
                  </Button>
                </div>
              ) : null}
              {open?.kind === 'resume' ? (
                <div class="local-copies-confirm" role="group" aria-label="Resume downloading" data-testid="resume-row">
                  <span>Resume downloading {folderName(entry.remoteRoot)}? Files already copied are kept and skipped.</span>
                  <span class="local-copies-facts">
                    Saving to {entry.localRoot} · {formatSize(entry.sizeBytes)} copied so far
                    {open.total === undefined ? ' · checking the shared folder…' : (open.total ?? '')}
                  </span>
                  <Button size="sm" variant="primary" onClick={() => resume(entry)}>
                    Resume download
                  </Button>
                  <Button size="sm" variant="quiet" onClick={closeRow}>
                    Not now
                  </Button>
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      {error ? (
        <p class="local-copies-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
