// What the client keeps per project besides the view state: decoded images, list windows and
// their scroll places, and cached answers.
import { clearDecodedImages } from '../bridge/decoded-images';
import { invalidateImageLists } from '../bridge/images';
import { requestCache } from '../bridge/request-cache';
import { imageBrowserScroll } from './scroll-memory';

/** Forgets everything the client cached for a project. */
export function resetClientCaches(projectId: string): void {
  clearDecodedImages();
  imageBrowserScroll.clear();
  invalidateImageLists();
  requestCache.clearScope(projectId);
}
