// The shown image's pixels, read once per image source for the nodata clean-up. The image is
// loaded with cross-origin "anonymous", which the asset scheme allows, so a canvas can read it.
import type { ImageView } from '../../../bridge/types';
import type { PixelData } from '../model/nodata';

const kMaxSide = 2048;
let cached: { src: string; pixels: PixelData | null } | null = null;

export function readPixels(image: HTMLImageElement, view: ImageView | null): PixelData | null {
  if (!view || !image.complete || image.naturalWidth === 0) return null;
  if (cached?.src === image.currentSrc) return cached.pixels;
  const scale = Math.min(1, kMaxSide / Math.max(image.naturalWidth, image.naturalHeight));
  const width = Math.max(1, Math.round(image.naturalWidth * scale));
  const height = Math.max(1, Math.round(image.naturalHeight * scale));
  let pixels: PixelData | null = null;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (ctx) {
      ctx.drawImage(image, 0, 0, width, height);
      pixels = { width, height, data: ctx.getImageData(0, 0, width, height).data, imageWidth: view.width, imageHeight: view.height };
    }
  } catch {
    // Pixels that cannot be read leave the clean-up out.
    pixels = null;
  }
  cached = { src: image.currentSrc, pixels };
  return pixels;
}
