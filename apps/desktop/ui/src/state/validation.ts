// The open project's validation findings as the interface holds them: the native side's
// records, their weights, the counts and groups every view shares, and the scan's state.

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

const kSeverityRank: Record<Severity, number> = { error: 0, warning: 1, info: 2 };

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

export interface ValidationMembers {
  /** null while no scan result is loaded. */
  findings: Finding[] | null;
  ranAt: string | null;
  progress: ScanProgress | null;
  running: boolean;
  error: string | null;
  /** The key of the finding whose safe fix is being applied. */
  applyingFor: string | null;
  /** Whether the stored findings of the open project have answered. */
  loaded: boolean;
}

export interface ValidationState extends ValidationMembers {
  /** Counts, groups and the per-image lists, derived once per findings list. */
  view: FindingsView;
  start: () => void;
  cancel: () => void;
  applyFix: (finding: Finding) => Promise<void>;
}
