// Drawing of the Smart select prompt on the overlay: the shown candidate's outline, the prompt
// points (included and excluded in their own colours), the box and the drag in progress.
// The context is in image coordinates; `unit` is one screen pixel.
import type { Point } from '../../../bridge/types';
import type { SmartTool } from '../../smart-select/smart-tool';

const kIncluded = '#2fbf71';
const kExcluded = '#e5484d';
const kOutline = '#ffd23f';

function rect(ctx: CanvasRenderingContext2D, a: Point, b: Point, unit: number, color: string): void {
  ctx.beginPath();
  ctx.rect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y));
  ctx.setLineDash([6 * unit, 4 * unit]);
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.5 * unit;
  ctx.stroke();
  ctx.setLineDash([]);
}

export function drawSmartSelection(ctx: CanvasRenderingContext2D, tool: SmartTool, drag: { from: Point; to: Point } | null, unit: number): void {
  const s = tool.selection;
  const ring = tool.shownRing();
  if (ring && ring.length >= 3) {
    ctx.beginPath();
    ctx.moveTo(ring[0]!.x, ring[0]!.y);
    for (const p of ring.slice(1)) ctx.lineTo(p.x, p.y);
    ctx.closePath();
    ctx.fillStyle = 'rgb(255 210 63 / 22%)';
    ctx.fill();
    ctx.strokeStyle = kOutline;
    ctx.lineWidth = 2 * unit;
    ctx.stroke();
  }
  if (s?.boxPrompt) {
    const b = s.boxPrompt;
    rect(ctx, { x: b.x, y: b.y }, { x: b.x + b.width, y: b.y + b.height }, unit, '#fff');
  }
  if (drag) rect(ctx, drag.from, drag.to, unit, kOutline);
  for (const p of s?.points ?? []) {
    ctx.beginPath();
    ctx.arc(p.x, p.y, 5 * unit, 0, Math.PI * 2);
    ctx.fillStyle = p.positive ? kIncluded : kExcluded;
    ctx.fill();
    ctx.strokeStyle = '#fff';
    ctx.lineWidth = 1.5 * unit;
    ctx.stroke();
  }
}
