// Whether an image shows a nodata border (a collar of one colour, dark by default) and which of
// its pixels are nodata; strokes and polygon rings are cleaned of them.
import type { Point } from '../../../bridge/types';

export interface PixelData {
  width: number;
  height: number;
  /** RGBA, four bytes a pixel. */
  data: Uint8ClampedArray;
  /** The image's size in image pixels, when the pixels are a scaled copy. */
  imageWidth: number;
  imageHeight: number;
}

export interface NodataProbe {
  hasBorder: boolean;
  isNodata(x: number, y: number): boolean;
}

/** At least this share of the edge pixels must be nodata for a border to count when no colour is set. */
const kBorderShare = 0.25;
const kEdgeSamples = 256;

export function parseColor(text: string | null | undefined): [number, number, number] | null {
  const match = /^#([0-9a-f]{6})$/i.exec(text?.trim() ?? '');
  if (!match) return null;
  const v = parseInt(match[1]!, 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
}

/** Whether the pixel at byte offset `i` lies within the tolerance of the colour on every channel. */
function matcher(pixels: PixelData, [r0, g0, b0]: [number, number, number], tolerance: number) {
  const tol = Math.max(0, Math.min(255, Number.isFinite(tolerance) ? tolerance : 12));
  const d = pixels.data;
  return (i: number) => Math.abs(d[i]! - r0) <= tol && Math.abs(d[i + 1]! - g0) <= tol && Math.abs(d[i + 2]! - b0) <= tol;
}

/** The share of the image's pixels that the rule of this colour and tolerance takes for nodata; null without a whole colour. */
export function nodataCoverage(pixels: PixelData, colorText: string | null | undefined, tolerance: number): number | null {
  const color = parseColor(colorText);
  const total = pixels.width * pixels.height;
  if (!color || total === 0) return null;
  const matches = matcher(pixels, color, tolerance);
  let hits = 0;
  for (let i = 0; i < total * 4; i += 4) if (matches(i)) hits++;
  return hits / total;
}

const hex2 = (v: number) => v.toString(16).toUpperCase().padStart(2, '0');

/** The colour of the image pixel under (x, y) in image pixels, as "#RRGGBB"; null outside the image. */
export function colorAt(pixels: PixelData, x: number, y: number): string | null {
  const px = Math.floor(x * (pixels.width / Math.max(1, pixels.imageWidth)));
  const py = Math.floor(y * (pixels.height / Math.max(1, pixels.imageHeight)));
  if (!(px >= 0 && py >= 0 && px < pixels.width && py < pixels.height)) return null;
  const i = (py * pixels.width + px) * 4;
  return `#${hex2(pixels.data[i]!)}${hex2(pixels.data[i + 1]!)}${hex2(pixels.data[i + 2]!)}`;
}

export function makeNodataProbe(pixels: PixelData, colorText: string | null | undefined, tolerance: number): NodataProbe {
  const color = parseColor(colorText);
  const matches = matcher(pixels, color ?? [0, 0, 0], tolerance);
  const sx = pixels.width / Math.max(1, pixels.imageWidth);
  const sy = pixels.height / Math.max(1, pixels.imageHeight);
  const at = (px: number, py: number) => matches((py * pixels.width + px) * 4);
  const isNodata = (x: number, y: number) => {
    const px = Math.floor(x * sx);
    const py = Math.floor(y * sy);
    if (px < 0 || py < 0 || px >= pixels.width || py >= pixels.height) return false;
    return at(px, py);
  };
  let hasBorder = color !== null;
  if (!hasBorder && pixels.width > 0 && pixels.height > 0) {
    let dark = 0;
    let total = 0;
    for (let i = 0; i < kEdgeSamples; i++) {
      const px = Math.min(pixels.width - 1, Math.floor((i / kEdgeSamples) * pixels.width));
      const py = Math.min(pixels.height - 1, Math.floor((i / kEdgeSamples) * pixels.height));
      for (const [x, y] of [
        [px, 0],
        [px, pixels.height - 1],
        [0, py],
        [pixels.width - 1, py],
      ] as const) {
        total++;
        if (at(x, y)) dark++;
      }
    }
    hasBorder = dark / total >= kBorderShare;
  }
  return { hasBorder, isNodata };
}

/** The ring without its vertices on nodata; unchanged when fewer than three would remain. */
export function cleanRing(ring: readonly Point[], probe: NodataProbe): Point[] {
  const kept = ring.filter((p) => !probe.isNodata(p.x, p.y));
  return kept.length >= 3 ? kept : [...ring];
}
