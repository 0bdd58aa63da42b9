// How the AI assist tab writes sizes, precomputation summaries, placements and encode times.
import type { NodePlacement } from '../../bridge/types';
import { kAiTexts } from './texts';

/** GB with one decimal from 10^9 bytes up, else whole MB of 10^6 bytes. */
export function formatSize(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

export interface PrecomputeSummary {
  encoded: number;
  alreadyCached: number;
  unsupported: number;
  failed: number;
}

export function summaryText(s: PrecomputeSummary): string {
  const nothing = s.encoded === 0 && s.alreadyCached === 0 && (s.unsupported > 0 || s.failed > 0);
  let text = nothing ? kAiTexts.nothingEncoded : `Encoded ${s.encoded}.`;
  if (s.alreadyCached > 0) text += ` ${s.alreadyCached} already cached.`;
  if (s.unsupported > 0) text += ` ${s.unsupported} skipped — Smart Select needs native RGB, not scientific rasters.`;
  if (s.failed > 0) text += ` ${s.failed} failed.`;
  return text;
}

export function placementText(placement: NodePlacement): string {
  if (typeof placement === 'string') {
    return { notRun: 'not run yet', pending: 'not checked yet', cpu: 'CPU' }[placement] ?? placement;
  }
  if ('verified' in placement) return `accelerator (${placement.verified.acceleratedNodeEvents} node events)`;
  return `unverified: ${placement.unverified.detail}`;
}

export const kSlowEncodeMs = 2000;

/** The read-ahead switch's explanation, with the last encode's time when there is one. */
export function prefetchExplanation(lastEncodeMs: number | null): string {
  let text = kAiTexts.prefetchExplanation;
  if (lastEncodeMs === null) return text;
  text += ` ${(lastEncodeMs / 1000).toFixed(1)}s per image with this model`;
  if (lastEncodeMs > kSlowEncodeMs) text += ', so only the next one is read ahead, and only while Smart Select is active';
  return `${text}.`;
}
