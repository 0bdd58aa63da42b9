// The texts of the validation dialog: severities, scan progress, the report and tagging answers.
import type { BulkUpdateOutcome } from '../../bridge/types';
import type { ScanProgress, Severity } from '../../state/validation';
import type { Tone } from '../../ui/tone';
import { bulkChangedText } from '../../ui/bulk-text';
import { ruleTitle } from '../../ui/rule-titles';

export const kSeverities: readonly Severity[] = ['error', 'warning', 'info'];
export const kSeverityLabels: Record<Severity, string> = { error: 'Error', warning: 'Warning', info: 'Info' };
export const kSeverityTones: Record<Severity, Tone> = { error: 'danger', warning: 'warning', info: 'neutral' };

/** A group shows this many findings until the user asks for the rest. */
export const kShownPerGroup = 25;

export const kReportFormats = ['json', 'csv', 'html'] as const;
export type ReportFormat = (typeof kReportFormats)[number];

export const kTagPrompt = 'Tag these images…';
export const kListedOnlyNote = 'Only the findings listed here are included.';
export const kNoIssues = 'No issues found.';
export const kKeepsWorking = 'The rest of Kestrova keeps working while this runs.';

const n = (value: number) => value.toLocaleString();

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
