// Findings for the tests.
import type { Finding, Severity } from '../../state/validation';

export const imageId = (i: number) => `img_01J${String(i).padStart(23, '0')}`;

export const finding = (ruleId: string, severity: Severity, extra: Partial<Finding> = {}): Finding => ({
  ruleId,
  severity,
  message: `${ruleId} found`,
  recommendation: 'Look at it.',
  evidence: null,
  ...extra,
});

/** The finding that stands for a capped rule's unlisted ones. */
export const summary = (ruleId: string, severity: Severity, suppressed: unknown) =>
  finding(ruleId, severity, { message: 'more findings', evidence: { suppressed } });
