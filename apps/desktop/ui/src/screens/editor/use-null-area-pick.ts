// The editor's side of picking the nodata colour: while a pick waits, a left click on the canvas
// takes the colour of the shown image's pixel under it, and Escape gives up; neither reaches the
// tool. Another image, or the editor going away, ends the pick.
import { useEffect, useState } from 'preact/hooks';
import type { CanvasController } from './canvas/controller';
import { readPixels } from './canvas/pixels';
import { colorAt } from './model/nodata';
import { nullAreaPick } from './model/null-area-pick';
import { editorStore } from './model/store';
import { toImage } from './model/view';

type Held<T> = { current: T | null };

export function useNullAreaPicking(): boolean {
  const [active, setActive] = useState(nullAreaPick.active);
  useEffect(() => {
    setActive(nullAreaPick.active);
    return nullAreaPick.subscribe(() => setActive(nullAreaPick.active));
  }, []);
  return active;
}

export function useNullAreaPick(
  root: Held<HTMLElement>,
  surface: Held<HTMLElement>,
  image: Held<HTMLImageElement>,
  controller: Held<CanvasController>,
  imageId: string | null,
): boolean {
  const picking = useNullAreaPicking();
  useEffect(() => () => nullAreaPick.cancel(), [imageId]);
  useEffect(() => {
    const host = root.current;
    if (!picking || !host) return;
    const onDown = (e: PointerEvent) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      const canvas = surface.current;
      const shown = image.current;
      const pixels = shown ? readPixels(shown, editorStore.getState().view) : null;
      if (!canvas || !controller.current || !pixels) return;
      const rect = canvas.getBoundingClientRect();
      const p = toImage(controller.current.view, e.clientX - rect.left, e.clientY - rect.top);
      const color = colorAt(pixels, p.x, p.y);
      if (color) nullAreaPick.take(color);
    };
    const onUp = (e: PointerEvent) => {
      if (e.button === 0) e.stopPropagation();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      nullAreaPick.cancel();
    };
    host.addEventListener('pointerdown', onDown, true);
    host.addEventListener('pointerup', onUp, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      host.removeEventListener('pointerdown', onDown, true);
      host.removeEventListener('pointerup', onUp, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [picking]);
  return picking;
}
