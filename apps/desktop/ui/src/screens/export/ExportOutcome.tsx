// The job's three views: progress while it runs, the manifest once done, the failure.
import type { ExportManifest } from '../../bridge/types';
import { Button, counted, countedOf, plural, ProgressBar } from '../../ui';
import {
  classesUsed,
  doneWarningText,
  exportedSentence,
  fileNameOf,
  formatNumber,
  kDoneWarningsShown,
  manifestWarningsText,
  moreWarningsText,
  phaseLabel,
  progressPercentOf,
  splitsText,
  type JobProgress,
} from './model';

export function ExportProgressView({ progress, onCancel }: { progress: JobProgress | null; onCancel: () => void }) {
  const percent = progressPercentOf(progress);
  const counts = progress && progress.total > 0 ? progress : null;
  return (
    <div class="kx-outcome" data-testid="export-progress">
      <h3>{phaseLabel(progress)}</h3>
      {counts ? (
        <p class="kx-fact">
          {countedOf(counts.processed, counts.total, 'image')} ·{' '}
          {formatNumber(Math.max(0, counts.total - counts.processed))} remaining
        </p>
      ) : null}
      <div class="kx-inline">
        <ProgressBar value={percent} max={100} label="Export progress" />
        <span class="kx-percent">{percent}%</span>
      </div>
      <p class="kx-muted" role="status">
        Active export in progress
      </p>
      <div class="kx-foot">
        <Button variant="danger" onClick={onCancel}>
          Cancel export
        </Button>
      </div>
    </div>
  );
}

export function ExportDoneView({ manifest, destination, onDone }: { manifest: ExportManifest; destination: string | null; onDone: () => void }) {
  const archives = manifest.archives ?? [];
  const plan = manifest.splitPlan;
  return (
    <div class="kx-outcome" data-testid="export-done">
      <h3>Export complete</h3>
      <div class="kx-figures">
        <span>
          <strong>{formatNumber(manifest.imageCount)}</strong> of {counted(manifest.sourceImageCount, 'image')}
        </span>
        <span>
          <strong>{formatNumber(manifest.annotationCount)}</strong> {plural(manifest.annotationCount, 'annotation')}
        </span>
        <span>
          <strong>{formatNumber(classesUsed(manifest.countsByClass))}</strong> of {counted(manifest.countsByClass.length, 'class', 'classes')}
        </span>
      </div>
      <p>{exportedSentence(manifest)}</p>
      <dl class="kx-facts">
        <dt>Destination</dt>
        <dd>{destination ?? 'Export destination'}</dd>
        {plan ? (
          <>
            <dt>Splits</dt>
            <dd>
              <span data-testid="done-splits">{splitsText(plan.counts)}</span>{' '}
              <span class="kx-mark" data-testid="done-seed">
                Seed {plan.seed}
              </span>
              {plan.warnings.map((text, i) => (
                <span key={`${i}:${text}`} class="kx-line">
                  {text}
                </span>
              ))}
            </dd>
          </>
        ) : null}
        {manifest.poseBox ? (
          <>
            <dt>Pose box</dt>
            <dd>
              {formatNumber(manifest.poseBox.minWidthPx)} × {formatNumber(manifest.poseBox.minHeightPx)} px
            </dd>
          </>
        ) : null}
      </dl>
      {manifest.warnings.length > 0 ? (
        <div data-testid="done-warnings">
          <p class="kx-muted">{manifestWarningsText(manifest.warnings.length)}</p>
          <ul class="kx-warnings kx-done-warnings">
            {manifest.warnings.slice(0, kDoneWarningsShown).map((w, i) => (
              <li key={`${i}:${w.message}`}>{doneWarningText(w)}</li>
            ))}
          </ul>
          {manifest.warnings.length > kDoneWarningsShown ? (
            <p class="kx-muted">{moreWarningsText(manifest.warnings.length - kDoneWarningsShown)}</p>
          ) : null}
        </div>
      ) : null}
      {archives.length > 1 ? (
        <div data-testid="done-archives">
          <p>Split into {formatNumber(archives.length)} standalone ZIP archives:</p>
          <ul>
            {archives.map((path) => (
              <li key={path}>{fileNameOf(path)}</li>
            ))}
          </ul>
        </div>
      ) : null}
      <div class="kx-foot">
        <Button variant="primary" onClick={onDone}>
          Done
        </Button>
      </div>
    </div>
  );
}

export function ExportErrorView({ message, onClose, onBack }: { message: string; onClose: () => void; onBack: () => void }) {
  return (
    <div class="kx-outcome" data-testid="export-error">
      <h3>Export failed</h3>
      <p class="kx-invalid" role="alert">
        {message}
      </p>
      <div class="kx-foot">
        <Button variant="quiet" onClick={onClose}>
          Close
        </Button>
        <Button variant="primary" onClick={onBack}>
          Back to form
        </Button>
      </div>
    </div>
  );
}
