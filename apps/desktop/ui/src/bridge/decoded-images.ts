// Keeps the current image's neighbours decoded so that stepping shows them without waiting.
import { getImageView } from './images';
import type { ImageView } from './types';

export const kDecodedBudgetBytes = 536870912;
export const kPrefetchCount = 4;

export type Decoder = (url: string) => Promise<unknown>;

async function decodeWithImageElement(url: string): Promise<unknown> {
  const image = new Image();
  image.decoding = 'async';
  image.src = url;
  await image.decode();
  return image;
}

interface Entry {
  image: unknown;
  bytes: number;
}

export class DecodedImageStore {
  readonly entries = new Map<string, Entry>();
  totalBytes = 0;
  private wanted = new Set<string>();
  private generation = 0;

  constructor(
    private readonly loadView: (imageId: string) => Promise<ImageView> = getImageView,
    private readonly decode: Decoder = decodeWithImageElement,
    private readonly budget = kDecodedBudgetBytes,
  ) {}

  async prefetch(imageIds: string[]): Promise<void> {
    const kept = imageIds.slice(0, kPrefetchCount);
    this.wanted = new Set(kept);
    for (const id of [...this.entries.keys()]) if (!this.wanted.has(id)) this.drop(id);
    const generation = this.generation;
    await Promise.all(kept.filter((id) => !this.entries.has(id)).map((id) => this.load(id, generation)));
  }

  clear(): void {
    this.entries.clear();
    this.totalBytes = 0;
    this.wanted = new Set();
    this.generation++;
  }

  private async load(imageId: string, generation: number): Promise<void> {
    let image: unknown;
    let view: ImageView;
    try {
      view = await this.loadView(imageId);
      const url = view.source.kind === 'direct' ? view.source.asset?.url : undefined;
      if (!url) return;
      image = await this.decode(url);
    } catch {
      return;
    }
    // A later prefetch or a clear may have moved on while this one decoded.
    if (generation !== this.generation || !this.wanted.has(imageId) || this.entries.has(imageId)) return;
    const bytes = view.width * view.height * 4;
    this.entries.set(imageId, { image, bytes });
    this.totalBytes += bytes;
    while (this.totalBytes > this.budget) {
      const oldest = this.entries.keys().next();
      if (oldest.done) break;
      this.drop(oldest.value);
    }
  }

  private drop(imageId: string): void {
    const entry = this.entries.get(imageId);
    if (!entry) return;
    this.entries.delete(imageId);
    this.totalBytes -= entry.bytes;
  }
}

export const decodedImages = new DecodedImageStore();
export const prefetchDecodedImages = (imageIds: string[]) => decodedImages.prefetch(imageIds);
export const clearDecodedImages = () => decodedImages.clear();
