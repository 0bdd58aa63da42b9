// What the settings' background cleanup reads of the editor: the shown image's share that a
// nodata rule matches, and picking the rule's colour from it.
import { nodataCoverage, type PixelData } from './model/nodata';
import { nullAreaPick } from './model/null-area-pick';
import { editorStore } from './model/store';
import { nodataColorUpdated } from './model/texts';
import { useEditorState } from './use-editor';

/** The shown image, as the nodata settings read it. */
export interface NullAreaSource {
  /** The share of the image that the rule of this colour and tolerance matches; null without a whole colour. */
  coverage: (color: string | null | undefined, tolerance: number) => number | null;
  /** Waits for a click on the image: its colour goes to `save`, and the editor says what it became. */
  pick: (save: (color: string) => void) => void;
}

// A field typed into asks again at each key: the last answer serves while nothing changed.
let lastCoverage: { pixels: PixelData; color: string | null | undefined; tolerance: number; share: number | null } | null = null;

function coverageOf(pixels: PixelData, color: string | null | undefined, tolerance: number): number | null {
  const last = lastCoverage;
  if (last && last.pixels === pixels && last.color === color && last.tolerance === tolerance) return last.share;
  const share = nodataCoverage(pixels, color, tolerance);
  lastCoverage = { pixels, color, tolerance, share };
  return share;
}

/** The nodata source while the editor shows an image whose pixels can be read, else null. */
export function useNullAreaSource(): NullAreaSource | null {
  const state = useEditorState();
  const pixels = state.imageId && state.status === 'ready' ? editorStore.pixelData() : null;
  if (!pixels) return null;
  return {
    coverage: (color, tolerance) => coverageOf(pixels, color, tolerance),
    pick: (save) =>
      nullAreaPick.start((color) => {
        save(color);
        editorStore.showNotice(nodataColorUpdated(color));
      }),
  };
}
