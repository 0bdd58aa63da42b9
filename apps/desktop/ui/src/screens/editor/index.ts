// What other screens use of the editor.
import { editorStore } from './model/store';

/**
 * Lists the editor's image again after undo or redo changed it behind the editor's back.
 * Answers whether the editor is showing that image (without an id: any image).
 */
export function reloadEditorImage(imageId?: string): boolean {
  const shown = editorStore.getState().imageId;
  if (!shown || (imageId !== undefined && imageId !== shown)) return false;
  editorStore.reload();
  return true;
}

/** The image the editor shows, or null. */
export const editorImageId = (): string | null => editorStore.getState().imageId;
