// "Export summary": what the preflight says the export would hold and what blocks it.
import { useState } from 'preact/hooks';
import type { DestinationCheck, ExportPreflight } from '../../bridge/types';
import { Badge, cx } from '../../ui';
import {
  annotationsText,
  dataErrorsText,
  destinationName,
  formatNumber,
  kDataQualityAdvice,
  kNotChosen,
  matchText,
  poseBoxLine,
  problemsOf,
  ratiosProblem,
  warningBadge,
  warningsOf,
  type ExportForm,
} from './model';

export interface ExportSummaryProps {
  form: ExportForm;
  preflight: ExportPreflight | null;
  error: string | null;
  pending: boolean;
  check: DestinationCheck | null;
  checking: boolean;
}

export function ExportSummary({ form, preflight, error, pending, check, checking }: ExportSummaryProps) {
  const [expanded, setExpanded] = useState(false);
  const warnings = warningsOf(preflight, check);
  const problems = problemsOf(form.format, preflight, error, pending);
  const refused = check && !check.ok && check.message ? check.message : null;
  const split = form.splitMode === 'redistribute' && preflight?.splitCounts && preflight.targetCounts ? preflight : null;
  const ratiosWaiting = ratiosProblem(form) !== null;
  const target = split?.targetCounts;
  const counts = split?.splitCounts;
  const offTarget =
    !ratiosWaiting && counts && target && (counts.train !== target.train || counts.validation !== target.validation || counts.test !== target.test);
  const percents = [form.train, form.validation, form.test];
  return (
    <aside class={cx('kx-summary', expanded && 'is-expanded')} aria-label="Export summary" data-testid="export-summary">
      <div class="kx-summary-head">
        <strong data-testid="export-match">{preflight ? matchText(preflight) : 'Checking project…'}</strong>
        {pending || checking ? <span class="kx-muted">Updating…</span> : null}
        {warnings.length > 0 ? <Badge tone="warning">{warningBadge(warnings.length)}</Badge> : null}
        <button type="button" class="app-link-button" aria-expanded={expanded ? 'true' : 'false'} onClick={() => setExpanded((e) => !e)}>
          {expanded ? 'Less' : 'Details'}
        </button>
      </div>
      {preflight ? (
        <p class="kx-fact" data-testid="export-annotations">
          {annotationsText(preflight)}
        </p>
      ) : null}
      {counts ? (
        <div class="kx-splits" data-testid="projected-splits">
          <span class="kx-label">Projected splits</span>
          <div class="kx-split-row">
            {(['Train', 'Val', 'Test'] as const).map((label, i) => (
              <span key={label} class="kx-split">
                {label} <strong>{formatNumber([counts.train, counts.validation, counts.test][i]!)}</strong>{' '}
                <small>{percents[i]}%</small>
              </span>
            ))}
          </div>
          {ratiosWaiting ? <p class="kx-hint">Waiting for ratios to total 100</p> : null}
          {offTarget && target ? (
            <p class="kx-hint">
              Target {target.train}/{target.validation}/{target.test}
            </p>
          ) : null}
        </div>
      ) : form.splitMode === 'redistribute' && ratiosWaiting ? (
        <p class="kx-hint">Waiting for ratios to total 100</p>
      ) : null}
      {form.format === 'yolo_pose' && preflight ? (
        <p class="kx-fact">
          <span class="kx-label">Pose boxes</span> {poseBoxLine(preflight)}
        </p>
      ) : null}
      <p class="kx-fact">
        <span class="kx-label">Destination</span> <span data-testid="summary-destination">{destinationName(form) ?? kNotChosen}</span>
      </p>
      {problems.configuration.length > 0 || problems.dataErrorCount > 0 || refused ? (
        <div class="kx-problems" role="alert" data-testid="export-problems">
          {problems.configuration.map((text, i) => (
            <p key={`${i}:${text}`}>{text}</p>
          ))}
          {problems.dataErrorCount > 0 ? (
            <p>
              {dataErrorsText(problems.dataErrorCount)} {kDataQualityAdvice}
            </p>
          ) : null}
          {refused ? <p>{refused}</p> : null}
        </div>
      ) : null}
      {warnings.length > 0 ? (
        <ul class="kx-warnings" data-testid="export-warnings">
          {warnings.map((text, i) => (
            <li key={`${i}:${text}`}>{text}</li>
          ))}
        </ul>
      ) : null}
    </aside>
  );
}
