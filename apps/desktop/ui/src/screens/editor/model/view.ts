// The canvas's view transform: screen = image × scale + offset, in CSS pixels of the canvas element.
import type { Point } from '../../../bridge/types';

export interface ViewTransform {
  scale: number;
  x: number;
  y: number;
}

export const kMinScale = 0.01;
export const kMaxScale = 64;
export const kZoomStep = 1.25;
const kFitMargin = 16;

export function fitView(imageWidth: number, imageHeight: number, viewportWidth: number, viewportHeight: number): ViewTransform {
  const w = Math.max(1, imageWidth);
  const h = Math.max(1, imageHeight);
  const availableW = Math.max(1, viewportWidth - 2 * kFitMargin);
  const availableH = Math.max(1, viewportHeight - 2 * kFitMargin);
  const scale = clampScale(Math.min(availableW / w, availableH / h));
  return { scale, x: (viewportWidth - w * scale) / 2, y: (viewportHeight - h * scale) / 2 };
}

export const clampScale = (scale: number) => Math.min(kMaxScale, Math.max(kMinScale, scale));

/** Zooms by `factor` keeping the image point under (sx, sy) in place. */
export function zoomAt(view: ViewTransform, factor: number, sx: number, sy: number): ViewTransform {
  const scale = clampScale(view.scale * factor);
  const ix = (sx - view.x) / view.scale;
  const iy = (sy - view.y) / view.scale;
  return { scale, x: sx - ix * scale, y: sy - iy * scale };
}

export const toImage = (view: ViewTransform, sx: number, sy: number): Point => ({
  x: (sx - view.x) / view.scale,
  y: (sy - view.y) / view.scale,
});

export const toScreen = (view: ViewTransform, p: Point): Point => ({ x: p.x * view.scale + view.x, y: p.y * view.scale + view.y });

/** The wheel's zoom factor for one event: a notch of 100 pixels is one step. */
export function wheelFactor(deltaY: number, deltaMode: number): number {
  const pixels = deltaMode === 1 ? deltaY * 33 : deltaMode === 2 ? deltaY * 400 : deltaY;
  const notches = Math.max(-4, Math.min(4, pixels / 100));
  return Math.pow(kZoomStep, -notches);
}
