// The shapes drawn once into a canvas covering the view and a margin around it, then only moved
// and scaled by CSS while the view pans and zooms; drawn again when the shapes change, when the
// view leaves the covered area, or once zooming has settled.
import type { Annotation } from '../../../bridge/types';
import type { Bounds } from './geometry';
import { drawScene, type Scene } from './scene';
import type { ViewTransform } from './view';

const kMaxLayerPixels = 16_777_216;
const kMaxLayerSide = 8192;

interface Rendered {
  version: string;
  scale: number;
  region: Bounds;
  cssScale: number;
}

export class ShapeLayer {
  private rendered: Rendered | null = null;

  constructor(readonly canvas: HTMLCanvasElement) {}

  invalidate(): void {
    this.rendered = null;
  }

  /** Whether the layer shows the scene at this view sharply enough. */
  isCurrent(version: string, view: ViewTransform, viewport: { width: number; height: number }): 'current' | 'stale' | 'uncovered' {
    const r = this.rendered;
    if (!r || r.version !== version) return 'uncovered';
    const visible = visibleRegion(view, viewport);
    const covered =
      visible.minX >= r.region.minX - 1 && visible.minY >= r.region.minY - 1 && visible.maxX <= r.region.maxX + 1 && visible.maxY <= r.region.maxY + 1;
    const clipped = intersects(visible, r.region);
    if (!covered && !clipped) return 'uncovered';
    if (!covered) return 'stale';
    return Math.abs(view.scale / r.scale - 1) < 0.001 ? 'current' : 'stale';
  }

  render(
    scene: Scene,
    version: string,
    view: ViewTransform,
    viewport: { width: number; height: number },
    image: { width: number; height: number },
    shapesIn: (region: Bounds) => readonly Annotation[],
  ): void {
    const visible = visibleRegion(view, viewport);
    const mx = (visible.maxX - visible.minX) / 2;
    const my = (visible.maxY - visible.minY) / 2;
    const padX = image.width * 0.1 + 8;
    const padY = image.height * 0.1 + 8;
    const region: Bounds = {
      minX: Math.max(-padX, visible.minX - mx),
      minY: Math.max(-padY, visible.minY - my),
      maxX: Math.min(image.width + padX, visible.maxX + mx),
      maxY: Math.min(image.height + padY, visible.maxY + my),
    };
    if (region.maxX <= region.minX || region.maxY <= region.minY) {
      region.maxX = region.minX + 1;
      region.maxY = region.minY + 1;
    }
    const dpr = globalThis.devicePixelRatio || 1;
    const w = region.maxX - region.minX;
    const h = region.maxY - region.minY;
    let pixelScale = view.scale * dpr;
    const fit = Math.min(kMaxLayerSide / (w * pixelScale), kMaxLayerSide / (h * pixelScale), Math.sqrt(kMaxLayerPixels / (w * h * pixelScale * pixelScale)));
    if (fit < 1) pixelScale *= fit;
    const canvas = this.canvas;
    canvas.width = Math.max(1, Math.ceil(w * pixelScale));
    canvas.height = Math.max(1, Math.ceil(h * pixelScale));
    const cssScale = pixelScale / dpr;
    canvas.style.width = `${canvas.width / pixelScale * cssScale}px`;
    canvas.style.height = `${canvas.height / pixelScale * cssScale}px`;
    const ctx = canvas.getContext('2d');
    if (ctx) {
      ctx.setTransform(pixelScale, 0, 0, pixelScale, -region.minX * pixelScale, -region.minY * pixelScale);
      ctx.clearRect(region.minX, region.minY, w, h);
      drawScene(ctx, scene, shapesIn(region), 1 / view.scale);
    }
    this.rendered = { version, scale: view.scale, region, cssScale };
    this.place(view);
  }

  /** Moves and scales the drawn layer to the view. */
  place(view: ViewTransform): void {
    const r = this.rendered;
    if (!r) return;
    const k = view.scale / r.cssScale;
    this.canvas.style.transform = `translate(${r.region.minX * view.scale + view.x}px, ${r.region.minY * view.scale + view.y}px) scale(${k})`;
  }
}

export function visibleRegion(view: ViewTransform, viewport: { width: number; height: number }): Bounds {
  return {
    minX: -view.x / view.scale,
    minY: -view.y / view.scale,
    maxX: (viewport.width - view.x) / view.scale,
    maxY: (viewport.height - view.y) / view.scale,
  };
}

const intersects = (a: Bounds, b: Bounds) => a.maxX > b.minX && a.minX < b.maxX && a.maxY > b.minY && a.minY < b.maxY;
