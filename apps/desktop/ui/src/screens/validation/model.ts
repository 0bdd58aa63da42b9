// Findings of a scan as the interface shows them: their weights, the counts by severity, the
// groups by rule, each image's findings and the texts of the validation dialog.
import type { BulkUpdateOutcome } from '../../bridge/types';
import type { Tone } from '../../ui/tone';
import { bulkChangedText } from '../browser/model';
import { ruleTitle } from './rule-titles';

export type Severity = 'error' | 'warning' | 'info';

export interface SafeFix {
  kind: string;
  annotationId: string;
  [key: string]: unknown;
}

/** A finding as the native side writes it. */
export interface Finding {
  ruleId: string;
  severity: Severity;
  imageId?: string | null;
  annotationId?: string | null;
  relatedAnnotationIds?: string[];
  message: string;
  recommendation: string;
  evidence?: unknown;
  safeFix?: SafeFix | null;
}

export interface StoredFindings {
  findings: Finding[];
  ranAt: string;
}

export interface ScanProgress {
  phase: string;
  processedImages: number;
  totalImages: number;
}

export type ValidationJobEvent =
  | ({ type: 'progress'; jobId: string } & ScanProgress)
  | { type: 'completed'; jobId: string; findings: Finding[]; ranAt: string }
  | { type: 'cancelled'; jobId: string }
  | { type: 'failed'; jobId: string; error: { code: string; message: string; correlationId?: string } };

export const kSeverities: readonly Severity[] = ['error', 'warning', 'info'];
export const kSeverityLabels: Record<Severity, string> = { error: 'Error', warning: 'Warning', info: 'Info' };
export const kSeverityTones: Record<Severity, Tone> = { error: 'danger', warning: 'warning', info: 'neutral' };
const kSeverityRank: Record<Severity, number> = { error: 0, warning: 1, info: 2 };

/** A group shows this many findings until the user asks for the rest. */
export const kShownPerGroup = 25;

export const kReportFormats = ['json', 'csv', 'html'] as const;
export type ReportFormat = (typeof kReportFormats)[number];

export const kTagPrompt = 'Tag these images…';
export const kListedOnlyNote = 'Only the findings listed here are included.';
export const kNoIssues = 'No issues found.';
export const kKeepsWorking = 'The rest of Kestrova keeps working while this runs.';

export { ruleTitle };

const n = (value: number) => value.toLocaleString();

/**
 * A summary finding stands for the findings it held back: its weight is "suppressed" when that
 * is a non-negative whole number, the way the project statistics count it; anything else is 1.
 */
export function findingWeight(finding: Finding): number {
  const evidence = finding.evidence;
  if (typeof evidence !== 'object' || evidence === null || Array.isArray(evidence)) return 1;
  const suppressed = (evidence as Record<string, unknown>).suppressed;
  return typeof suppressed === 'number' && Number.isSafeInteger(suppressed) && suppressed >= 0 ? suppressed : 1;
}

export function findingKey(finding: Finding): string {
  return [
    finding.ruleId,
    finding.imageId ?? '',
    finding.annotationId ?? '',
    (finding.relatedAnnotationIds ?? []).join('+'),
    finding.message,
  ].join(':');
}

export interface RuleGroup {
  ruleId: string;
  severity: Severity;
  findings: Finding[];
  total: number;
  /** The distinct images its findings name, in list order. */
  imageIds: string[];
}

export interface FindingsView {
  counts: Record<Severity, number>;
  groups: RuleGroup[];
  /** Each image's findings, in list order. */
  byImage: Map<string, Finding[]>;
  /** Rules whose findings name an image, in group order over those findings. */
  issueRules: string[];
}

function sortGroups(groups: RuleGroup[]): RuleGroup[] {
  // Array.prototype.sort is stable: equal groups keep the order their rules first appeared in.
  return groups.sort((a, b) => kSeverityRank[a.severity] - kSeverityRank[b.severity] || b.total - a.total);
}

/** Everything the screens show of one findings list, computed in one walk. */
export function deriveFindings(findings: readonly Finding[]): FindingsView {
  const counts: Record<Severity, number> = { error: 0, warning: 0, info: 0 };
  const groups = new Map<string, RuleGroup & { seen: Set<string> }>();
  const imageGroups = new Map<string, { ruleId: string; severity: Severity; total: number }>();
  const byImage = new Map<string, Finding[]>();
  for (const finding of findings) {
    const weight = findingWeight(finding);
    if (finding.severity in counts) counts[finding.severity] += weight;
    let group = groups.get(finding.ruleId);
    if (!group) {
      group = { ruleId: finding.ruleId, severity: finding.severity, findings: [], total: 0, imageIds: [], seen: new Set() };
      groups.set(finding.ruleId, group);
    }
    group.findings.push(finding);
    group.total += weight;
    const imageId = finding.imageId;
    if (!imageId) continue;
    if (!group.seen.has(imageId)) {
      group.seen.add(imageId);
      group.imageIds.push(imageId);
    }
    const list = byImage.get(imageId);
    if (list) list.push(finding);
    else byImage.set(imageId, [finding]);
    const named = imageGroups.get(finding.ruleId);
    if (named) named.total += weight;
    else imageGroups.set(finding.ruleId, { ruleId: finding.ruleId, severity: finding.severity, total: weight });
  }
  const ordered = sortGroups([...groups.values()].map(({ seen: _seen, ...group }) => group));
  const issueRules = sortGroups([...imageGroups.values()] as RuleGroup[]).map((group) => group.ruleId);
  return { counts, groups: ordered, byImage, issueRules };
}

/** "1 error", "2 errors", "12 infos". */
export function severityBadgeText(count: number, severity: Severity): string {
  return `${n(count)} ${kSeverityLabels[severity].toLowerCase()}${count === 1 ? '' : 's'}`;
}

export function progressText(progress: ScanProgress | null): string {
  if (!progress) return 'Starting scan…';
  const counts = `${n(progress.processedImages)} of ${n(progress.totalImages)}`;
  if (progress.phase === 'masks') return `Checking masks · ${counts}`;
  if (progress.phase === 'rules') return 'Running checks…';
  return `Reading images · ${counts}`;
}

export function reviewButtonText(imageCount: number): string {
  return imageCount === 1 ? 'Review this image' : `Review these ${n(imageCount)} images`;
}

export const showMoreText = (hidden: number) => `Show ${n(hidden)} more`;
export const tagMenuName = (ruleId: string) => `Tag images with ${ruleTitle(ruleId)}`;
export const generatingText = (format: ReportFormat) => `Generating ${format.toUpperCase()} report…`;
export const wroteText = (path: string) => `Wrote ${path}`;

/** The bulk bar's wording of a tagging answer, also when nothing changed. */
export function taggedText(outcome: BulkUpdateOutcome): string {
  const head = bulkChangedText(outcome);
  if (head !== null) return head;
  return outcome.skipped > 0 ? `Changed 0 images. Left ${n(outcome.skipped)} alone (in conflict or removed).` : 'Changed 0 images.';
}
