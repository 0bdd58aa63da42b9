// "Dataset validation": starts and follows a scan, shows the last scan's findings grouped by
// rule, and from there opens, fixes, reviews or tags images and writes reports.
import { useEffect, useRef, useState } from 'preact/hooks';
import { reportsGenerate } from '../../bridge/commands/validation';
import { errorMessage } from '../../bridge/ipc';
import { kBuiltInQcTags } from '../../ui/labels';
import { useModalFocus } from '../../ui/focus-trap';
import type { DialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { Badge } from '../../ui/Badge';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/icons';
import { ProgressBar } from '../../ui/Progress';
import { cx } from '../../ui/tone';
import { findingKey, type Finding, type RuleGroup, type ValidationState } from '../../state/validation';
import { timeSince } from '../recents/recents-model';
import { validationActions, type ValidationActions } from './actions';
import {
  generatingText,
  kKeepsWorking,
  kListedOnlyNote,
  kNoIssues,
  kReportFormats,
  kSeverities,
  kSeverityTones,
  kShownPerGroup,
  kTagPrompt,
  progressText,
  reviewButtonText,
  severityBadgeText,
  showMoreText,
  tagMenuName,
  wroteText,
  type ReportFormat,
} from './model';
import { ruleTitle } from '../../ui/rule-titles';
import './validation.css';

const toggled = (set: ReadonlySet<string>, id: string) => {
  const next = new Set(set);
  if (!next.delete(id)) next.add(id);
  return next;
};

function FindingRow({ finding, v, actions }: { finding: Finding; v: ValidationState; actions: ValidationActions }) {
  const applying = v.applyingFor === findingKey(finding);
  return (
    <li class="kvd-finding" data-testid="validation-finding">
      <p class="kvd-message">{finding.message}</p>
      {finding.recommendation ? <p class="kvd-recommendation">{finding.recommendation}</p> : null}
      {finding.imageId || finding.safeFix ? (
        <div class="kvd-finding-actions">
          {finding.imageId ? (
            <Button
              size="sm"
              variant="quiet"
              icon="images"
              onClick={() => actions.goToImage(finding.imageId!, finding.annotationId ?? null, finding.relatedAnnotationIds ?? [])}
            >
              View image
            </Button>
          ) : null}
          {finding.safeFix ? (
            <Button size="sm" disabled={applying} onClick={() => void v.applyFix(finding)}>
              {applying ? 'Applying…' : 'Apply fix'}
            </Button>
          ) : null}
        </div>
      ) : null}
    </li>
  );
}

interface GroupProps {
  group: RuleGroup;
  v: ValidationState;
  actions: ValidationActions;
  expanded: boolean;
  allShown: boolean;
  tagging: boolean;
  onToggle: () => void;
  onShowAll: () => void;
  onTag: (tagKey: string) => void;
}

function Group({ group, v, actions, expanded, allShown, tagging, onToggle, onShowAll, onTag }: GroupProps) {
  const title = ruleTitle(group.ruleId);
  const shown = allShown ? group.findings : group.findings.slice(0, kShownPerGroup);
  const hidden = group.findings.length - shown.length;
  const images = group.imageIds.length;
  return (
    <section class={cx('kvd-group', `validation-group-${group.severity}`)} data-rule-id={group.ruleId} data-testid="validation-group">
      <button type="button" class="kvd-group-toggle" aria-expanded={expanded ? 'true' : 'false'} onClick={onToggle}>
        <span class="kvd-arrow" aria-hidden="true">
          {expanded ? '▾' : '▸'}
        </span>
        <span class="kvd-group-title">{title}</span>
        <Badge tone={kSeverityTones[group.severity]}>{group.total.toLocaleString()}</Badge>
        <code class="kvd-rule-id">{group.ruleId}</code>
      </button>
      {expanded ? (
        <div class="kvd-group-body">
          {images > 0 ? (
            <div class="kvd-group-actions">
              <Button size="sm" onClick={() => actions.reviewRule(group.ruleId)}>
                {reviewButtonText(images)}
              </Button>
              <select
                class="kvo-select kvd-tag-select"
                aria-label={tagMenuName(group.ruleId)}
                value=""
                disabled={tagging}
                onChange={(event) => {
                  const key = event.currentTarget.value;
                  event.currentTarget.value = '';
                  if (key) onTag(key);
                }}
              >
                <option value="">{kTagPrompt}</option>
                {kBuiltInQcTags.map((tag) => (
                  <option key={tag.key} value={tag.key}>
                    {tag.label}
                  </option>
                ))}
              </select>
              {group.total > group.findings.length ? <p class="kvd-note">{kListedOnlyNote}</p> : null}
            </div>
          ) : null}
          <ul class="kvd-findings">
            {shown.map((finding, i) => (
              <FindingRow key={`${findingKey(finding)}#${i}`} finding={finding} v={v} actions={actions} />
            ))}
          </ul>
          {hidden > 0 ? (
            <Button size="sm" variant="quiet" onClick={onShowAll}>
              {showMoreText(hidden)}
            </Button>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

export function ValidationDialog({ onClose }: DialogProps) {
  const shell = useShell();
  const v = shell.data.validation;
  const actions = validationActions(shell, onClose);
  const card = useRef<HTMLDivElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  useModalFocus(card, close, onClose);
  const [status, setStatus] = useState<string | null>(null);
  const [tagging, setTagging] = useState(false);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [allShown, setAllShown] = useState<ReadonlySet<string>>(() => new Set());

  // Once the stored findings have answered: without any, and with no scan running, one starts.
  const checked = useRef(false);
  useEffect(() => {
    if (checked.current || !v.loaded) return;
    checked.current = true;
    if (v.findings === null && !v.running) v.start();
  }, [v.loaded]);

  const generate = (format: ReportFormat) => {
    setStatus(generatingText(format));
    reportsGenerate(format).then(
      (path) => setStatus(wroteText(String(path))),
      (failure: unknown) => setStatus(errorMessage(failure)),
    );
  };
  const tag = (group: RuleGroup, tagKey: string) => {
    setTagging(true);
    actions.tagImages(group.imageIds, tagKey).then(
      (text) => setStatus(text),
      (failure: unknown) => setStatus(errorMessage(failure)),
    ).finally(() => setTagging(false));
  };

  const { counts, groups } = v.view;
  return (
    <div
      class="kvo-modal-backdrop"
      data-testid="validation-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={card} class="kvo-modal-card kvd-card" role="dialog" aria-modal="true" aria-labelledby="kvd-title" data-testid="validation-dialog">
        <header class="kvd-head">
          <div>
            <h2 id="kvd-title">Dataset validation</h2>
            {v.ranAt && !v.running ? <p class="kvd-last">Last scanned {timeSince(v.ranAt)}</p> : null}
          </div>
          <button
            ref={close}
            type="button"
            class="kvo-button kvo-button-quiet kvo-button-sm kvo-button-icon-only"
            aria-label="Close"
            title="Close"
            onClick={onClose}
          >
            <Icon name="close" size={15} />
          </button>
        </header>
        {v.error ? (
          <p class="kvd-alert kvo-tone-danger" role="alert">
            <Icon name="alert" size={15} /> {v.error}
          </p>
        ) : null}
        {v.running ? (
          <div class="kvd-progress" data-testid="validation-progress">
            <div class="kvd-progress-line">
              <span role="status">{progressText(v.progress)}</span>
              <Button size="sm" variant="quiet" onClick={v.cancel}>
                Cancel scan
              </Button>
            </div>
            <ProgressBar label="Scan progress" value={v.progress?.processedImages ?? 0} max={v.progress?.totalImages ?? 1} />
            <p class="kvd-note">{kKeepsWorking}</p>
          </div>
        ) : null}
        {v.findings !== null ? (
          <>
            <div class="kvd-summary" data-testid="validation-summary">
              {kSeverities.map((severity) => (
                <Badge key={severity} tone={kSeverityTones[severity]} appearance={counts[severity] > 0 ? 'filled' : 'outline'}>
                  {severityBadgeText(counts[severity], severity)}
                </Badge>
              ))}
              <span class="kvd-spacer" />
              <Button size="sm" icon="refresh" disabled={v.running} onClick={v.start}>
                Rescan
              </Button>
            </div>
            <div class="kvd-groups">
              {groups.length === 0 ? (
                <p class="kvd-clean">
                  <Icon name="check" size={15} /> {kNoIssues}
                </p>
              ) : (
                groups.map((group) => (
                  <Group
                    key={group.ruleId}
                    group={group}
                    v={v}
                    actions={actions}
                    expanded={expanded.has(group.ruleId)}
                    allShown={allShown.has(group.ruleId)}
                    tagging={tagging}
                    onToggle={() => setExpanded((set) => toggled(set, group.ruleId))}
                    onShowAll={() => setAllShown((set) => new Set(set).add(group.ruleId))}
                    onTag={(key) => tag(group, key)}
                  />
                ))
              )}
            </div>
            <div class="kvd-reports">
              <span class="kvd-reports-label">Generate report</span>
              {kReportFormats.map((format) => (
                <Button key={format} size="sm" onClick={() => generate(format)}>
                  {format.toUpperCase()}
                </Button>
              ))}
            </div>
            {status !== null ? (
              <p class="kvd-status" role="status" data-testid="validation-status">
                {status}
              </p>
            ) : null}
          </>
        ) : null}
      </div>
    </div>
  );
}
