// The Smart select state of one image as plain data, and the pure steps that change it.
import type { MaskCandidate, Point, PredictBox, PredictPoint, PredictResult } from '../../bridge/types';

export interface SmartSelection {
  imageId: string;
  points: readonly PredictPoint[];
  boxPrompt: PredictBox | null;
  candidates: readonly MaskCandidate[];
  candidateIndex: number;
  /** Set once the user cycled: later answers keep the user's index. */
  candidatePinned: boolean;
  pending: boolean;
}

/** A drag needs at least this many image pixels both ways to become a box. */
export const kMinBoxSide = 6;
/** A right-click removes a prompt point at most this many screen pixels away. */
export const kRemoveDistancePx = 9;

export function freshSelection(imageId: string): SmartSelection {
  return { imageId, points: [], boxPrompt: null, candidates: [], candidateIndex: 0, candidatePinned: false, pending: false };
}

export const hasPrompt = (s: SmartSelection) => s.points.length > 0 || s.boxPrompt !== null;

/** A press and release: a box when the rectangle is large enough, else a point at the press. */
export function addPrompt(s: SmartSelection, press: Point, release: Point, exclude: boolean): SmartSelection {
  const width = Math.abs(release.x - press.x);
  const height = Math.abs(release.y - press.y);
  if (width >= kMinBoxSide && height >= kMinBoxSide) {
    const boxPrompt = { x: Math.min(press.x, release.x), y: Math.min(press.y, release.y), width, height };
    return { ...s, boxPrompt, pending: true };
  }
  return { ...s, points: [...s.points, { x: press.x, y: press.y, positive: !exclude }], pending: true };
}

/**
 * A right-click at a screen position: the nearest point within reach goes, and with no prompt
 * left the candidates go too. `toScreen` maps image pixels to the screen.
 */
export function removePointNear(s: SmartSelection, at: Point, toScreen: (p: Point) => Point): SmartSelection {
  let best = -1;
  let bestDistance = Infinity;
  s.points.forEach((p, i) => {
    const q = toScreen(p);
    const distance = Math.hypot(q.x - at.x, q.y - at.y);
    if (distance <= kRemoveDistancePx && distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  });
  if (best < 0) return s;
  const next = { ...s, points: s.points.filter((_, i) => i !== best), pending: true };
  if (!hasPrompt(next)) return { ...next, candidates: [], candidateIndex: 0, pending: false };
  return next;
}

/** The prediction's answer: the pinned index kept when cycled, else the best, clamped either way. */
export function takeAnswer(s: SmartSelection, answer: PredictResult): SmartSelection {
  const candidates = answer.candidates;
  const wanted = s.candidatePinned ? s.candidateIndex : answer.bestIndex;
  const candidateIndex = candidates.length === 0 ? 0 : Math.min(Math.max(0, wanted), candidates.length - 1);
  return { ...s, candidates, candidateIndex, pending: false };
}

export function cycle(s: SmartSelection, step: 1 | -1): SmartSelection {
  const n = s.candidates.length;
  if (n < 2) return s;
  return { ...s, candidateIndex: (s.candidateIndex + step + n) % n, candidatePinned: true };
}

export const shownCandidate = (s: SmartSelection): MaskCandidate | null => s.candidates[s.candidateIndex] ?? null;

/** What a prediction is asked for; two equal keys need no second request. */
export function promptKey(s: SmartSelection): string {
  const points = s.points.map((p) => `${p.x},${p.y},${p.positive ? 1 : 0}`).join(';');
  const box = s.boxPrompt ? `${s.boxPrompt.x},${s.boxPrompt.y},${s.boxPrompt.width},${s.boxPrompt.height}` : '-';
  return `${s.imageId}|${points}|${box}`;
}
