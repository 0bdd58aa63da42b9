import type { DatasetSplit, ProjectStats, ProjectSummary, ReviewSet, WorkflowStatus } from '../bridge/types';
import { kDatasetSplits } from '../bridge/types';
import { Select } from '../ui/Badge';
import { IconButton } from '../ui/Button';
import { kBuiltInQcTags, kSplitLabels } from '../ui/labels';
import { ruleTitle } from '../ui/rule-titles';
import { kWorkflowStatusLabels } from '../ui/workflow-status';
import { Mount, mounts } from './mounts';
import type { ShellApi } from './shell-context';
import { counted } from '../ui/plural';

const kStatusOptions: { value: WorkflowStatus | ''; label: string }[] = [
  { value: '', label: 'All images' },
  { value: 'unreviewed', label: kWorkflowStatusLabels.unreviewed },
  { value: 'inReview', label: kWorkflowStatusLabels.inReview },
  { value: 'approved', label: `${kWorkflowStatusLabels.approved} · newest first` },
  { value: 'needsChanges', label: kWorkflowStatusLabels.needsChanges },
  { value: 'skipped', label: kWorkflowStatusLabels.skipped },
];

/** The project's annotations now: the statistics once read, else the summary of the open. */
export function annotationTotal(project: Pick<ProjectSummary, 'annotationCount'>, stats: ProjectStats | null): number {
  return stats?.annotationCount ?? project.annotationCount;
}

/** Splits that hold images, in their fixed order. */
export function splitsWithImages(stats: ProjectStats | null): DatasetSplit[] {
  if (!stats) return [];
  const totals = new Map<DatasetSplit, number>();
  for (const row of stats.countsBySplitStatus) totals.set(row.split, (totals.get(row.split) ?? 0) + row.imageCount);
  return kDatasetSplits.filter((split) => (totals.get(split) ?? 0) > 0);
}

export function qcOptions(stats: ProjectStats | null): { value: string; label: string }[] {
  const counts = new Map(stats?.countsByQcTag.map((row) => [row.tag, row.imageCount]) ?? []);
  const withCount = (label: string, tag: string) => (stats ? `${label} (${(counts.get(tag) ?? 0).toLocaleString()})` : label);
  const builtIn = new Set(kBuiltInQcTags.map((t) => t.key));
  const others = [...counts.keys()].filter((tag) => !builtIn.has(tag) && (counts.get(tag) ?? 0) > 0);
  return [
    { value: '', label: 'Tagged or not' },
    { value: 'any', label: 'Any tag' },
    { value: 'none', label: 'No tag' },
    ...kBuiltInQcTags.map((t) => ({ value: `tag:${t.key}`, label: withCount(t.label, t.key) })),
    ...others.map((tag) => ({ value: `tag:${tag}`, label: withCount(tag.replace(/^other:/, ''), tag) })),
  ];
}

/** Options of the image list's review-set filter: the viewer's own sets first, then by name. */
export function reviewSetFilterOptions(sets: readonly ReviewSet[], userId: string | undefined): { value: string; label: string }[] {
  const mine = (set: ReviewSet) => userId !== undefined && set.assignee === userId;
  const ordered = [...sets].sort((a, b) => Number(mine(b)) - Number(mine(a)) || a.name.localeCompare(b.name));
  return [
    { value: '', label: 'All sets' },
    ...ordered.map((set) => ({
      value: set.id,
      label: `${mine(set) ? `${set.name} (yours)` : set.name} — ${set.imageIds.length.toLocaleString()}`,
    })),
  ];
}

export function DatasetPanel({ shell }: { shell: ShellApi }) {
  const { state, project, data } = shell;
  shell.data.useStatsDemand();
  if (!project) return null;
  const { scope } = state;
  const stats = data.stats.value;
  const splits = splitsWithImages(stats);
  const sets = data.reviewSets.value?.sets ?? [];
  const userId = state.identity?.userId;
  const pinned = state.datasetPanel.pinned;
  const issueRules = data.validation.view.issueRules;
  const apply = (field: 'split' | 'qc' | 'findingRule', value: string) => shell.applyScope({ ...scope, [field]: value });
  return (
    <aside class="app-dataset-panel" aria-label="Dataset" data-testid="dataset-panel">
      <div class="app-panel-heading">
        <div>
          <h2>Dataset</h2>
          <p>Classes and filters</p>
        </div>
        <IconButton
          icon="pin"
          size="sm"
          label={pinned ? 'Unpin dataset panel' : 'Pin dataset panel'}
          title={pinned ? 'Unpin dataset panel (defaults to closed on open)' : 'Pin dataset panel (keeps open on project open)'}
          aria-pressed={pinned ? 'true' : 'false'}
          onClick={() => shell.setDatasetPanelPinned(!pinned)}
        />
        <button
          type="button"
          class="app-panel-close"
          aria-label="Close dataset panel"
          onClick={() => {
            shell.setDatasetPanelPinned(false);
            shell.toggleDatasetPanel(false);
          }}
        >
          ×
        </button>
      </div>
      <Mount component={mounts.classList} props={{}} />
      <div class="app-scope-selects">
        <label>
          <span>Workflow status</span>
          <Select value={scope.status} onChange={(e) => shell.openStatus(e.currentTarget.value as WorkflowStatus | '')}>
            {kStatusOptions.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </Select>
        </label>
        {splits.some((split) => split !== 'unassigned') ? (
          <label>
            <span>Partition</span>
            <Select value={scope.split} onChange={(e) => apply('split', e.currentTarget.value)}>
              <option value="">All partitions</option>
              {splits.map((split) => (
                <option key={split} value={split}>
                  {kSplitLabels[split]}
                </option>
              ))}
            </Select>
          </label>
        ) : null}
        <label>
          <span>QC tags</span>
          <Select value={scope.qc} onChange={(e) => apply('qc', e.currentTarget.value)}>
            {qcOptions(stats).map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </Select>
        </label>
        {issueRules.length > 0 ? (
          <label>
            <span>Data issues</span>
            <Select value={scope.findingRule} onChange={(e) => apply('findingRule', e.currentTarget.value)}>
              <option value="">With or without</option>
              <option value="*">Any issue</option>
              {issueRules.map((ruleId) => (
                <option key={ruleId} value={ruleId}>
                  {ruleTitle(ruleId)}
                </option>
              ))}
            </Select>
          </label>
        ) : null}
        {sets.length > 0 ? (
          <label>
            <span>Review set</span>
            <Select value={scope.reviewSetId} onChange={(e) => shell.chooseReviewSet(e.currentTarget.value)}>
              {reviewSetFilterOptions(sets, userId).map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </Select>
          </label>
        ) : null}
      </div>
      <p class="app-dataset-footer">
        <span>{project.format.replace(/_/g, ' ')}</span>
        <span>{counted(annotationTotal(project, stats), 'annotation')}</span>
      </p>
    </aside>
  );
}
