// One model of the AI assist tab: its name, size and notes, a running download, what the last
// download or installation said, and the actions its state allows.
import type { ModelStatus } from '../../bridge/types';
import { Badge, Button, ProgressBar, Spinner } from '../../ui';
import { formatSize } from './format';
import type { JobProgress } from './panel-progress';
import { alreadyDownloaded, downloading, kAiTexts, readTerms } from './texts';

/** What the row says beside its actions: work under way, or why the last attempt failed. */
export interface RowNote {
  busy: boolean;
  text: string;
}

export interface ModelRowProps {
  model: ModelStatus;
  running: JobProgress | undefined;
  note: RowNote | undefined;
  chosen: boolean;
  needsTerms: boolean;
  onDownload: () => void;
  onCancel: () => void;
  onInstall: () => void;
  onShowTerms: () => void;
  onUse: () => void;
  onRemove: () => void;
}

/** A model that is not installed can be fetched only when every file's checksum is known. */
export const installable = (model: ModelStatus) => !model.installed && model.checksumsKnown;

export function ModelRow({ model, running, note, chosen, needsTerms, onDownload, onCancel, onInstall, onShowTerms, onUse, onRemove }: ModelRowProps) {
  const busy = !!note?.busy;
  const unknown = !model.installed && !model.checksumsKnown;
  return (
    <div class="smart-model" data-testid="ai-model" data-model-id={model.id}>
      <div class="smart-model-text">
        <div class="smart-model-name">
          <strong>{model.displayName}</strong> <span class="settings-hint">{formatSize(model.totalBytes)}</span>
        </div>
        <p class="settings-row-hint">{model.notes}</p>
        {unknown ? (
          <p class="settings-row-hint smart-model-unavailable" data-testid="ai-checksums-unknown">
            {kAiTexts.checksumsUnknown}
          </p>
        ) : null}
        {installable(model) && !running && model.bytesOnDisk > 0 ? (
          <p class="settings-row-hint" data-testid="ai-resume-note">
            {alreadyDownloaded(formatSize(model.bytesOnDisk))}
          </p>
        ) : null}
        {running ? (
          <div class="smart-model-progress" data-testid="ai-download-progress">
            <span>{downloading(model.displayName)}</span>
            <ProgressBar value={running.done} max={running.total} label={downloading(model.displayName)} size="sm" />
            <span class="settings-hint">{`${formatSize(running.done)} of ${formatSize(running.total)}`}</span>
          </div>
        ) : null}
        {note ? (
          <p
            class={note.busy ? 'smart-model-note' : 'smart-model-note smart-model-error'}
            role={note.busy ? 'status' : 'alert'}
            data-testid="ai-model-note"
          >
            {note.busy ? <Spinner size={12} /> : null}
            {note.text}
          </p>
        ) : null}
      </div>
      <div class="smart-model-actions">
        {running ? (
          <Button size="sm" disabled={running.cancelling} onClick={onCancel}>
            {running.cancelling ? kAiTexts.cancelling : kAiTexts.cancel}
          </Button>
        ) : model.installed ? (
          <>
            {chosen ? (
              <Badge tone="ok">{kAiTexts.inUse}</Badge>
            ) : (
              <Button variant="primary" size="sm" onClick={onUse}>
                {kAiTexts.useModel}
              </Button>
            )}
            <Button variant="danger" size="sm" onClick={onRemove}>
              {kAiTexts.remove}
            </Button>
          </>
        ) : installable(model) ? (
          <>
            <Button variant="primary" size="sm" disabled={busy} onClick={onDownload}>
              {model.bytesOnDisk > 0 ? kAiTexts.resume : kAiTexts.download}
            </Button>
            <Button size="sm" disabled={busy} title={kAiTexts.installFromFiles} data-testid="ai-install-row" onClick={onInstall}>
              {kAiTexts.installButton}
            </Button>
            {needsTerms ? (
              <Button variant="quiet" size="sm" onClick={onShowTerms}>
                {readTerms(model.licenseName)}
              </Button>
            ) : null}
          </>
        ) : null}
      </div>
    </div>
  );
}
