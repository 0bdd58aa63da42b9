// Smaller copies of a large picture, halved until the longer side is at most 1024 pixels. A
// zoomed-out view shows the smallest copy that still has a pixel for every screen pixel, so the
// compositor moves a small bitmap rather than the whole picture.
const kSmallestSide = 1024;

export interface PyramidLevel {
  canvas: HTMLCanvasElement;
  /** Level pixels per image pixel. */
  scale: number;
}

export function buildPyramid(image: HTMLImageElement, imageWidth: number): PyramidLevel[] {
  const levels: PyramidLevel[] = [];
  let source: CanvasImageSource = image;
  let width = image.naturalWidth;
  let height = image.naturalHeight;
  while (Math.max(width, height) > kSmallestSide * 1.5) {
    width = Math.max(1, Math.round(width / 2));
    height = Math.max(1, Math.round(height / 2));
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    if (!ctx) break;
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(source, 0, 0, width, height);
    levels.push({ canvas, scale: width / Math.max(1, imageWidth) });
    source = canvas;
  }
  return levels;
}

/** The smallest level with at least one pixel per device pixel at this view scale, else none. */
export function levelFor(levels: readonly PyramidLevel[], viewScale: number, dpr: number): PyramidLevel | null {
  let best: PyramidLevel | null = null;
  for (const level of levels) if (level.scale >= viewScale * dpr && (!best || level.scale < best.scale)) best = level;
  return best;
}
