// The wording of a bulk change's answer, shared by the image browser and the validation dialog.
import type { BulkUpdateOutcome } from '../bridge/types';
import { counted } from './plural';

const n = (value: number) => value.toLocaleString();

/** The bulk bar's text after an update, or null when nothing changed. */
export function bulkChangedText(outcome: BulkUpdateOutcome): string | null {
  const changed = outcome.before.length;
  if (changed === 0) return null;
  const head = `Changed ${counted(changed, 'image')}.`;
  return outcome.skipped > 0 ? `${head} Left ${n(outcome.skipped)} alone (in conflict or removed).` : head;
}

export function restoredText(outcome: BulkUpdateOutcome): string {
  const head = `Restored ${counted(outcome.before.length, 'image')}`;
  return outcome.skipped > 0 ? `${head}; left ${n(outcome.skipped)} that changed since` : head;
}
