// Image reads shared between screens through the request cache.
import { imagesGetDisplayTiles, imagesGetThumbnail, imagesGetView, imagesList } from './commands/images';
import { requestCache } from './request-cache';
import type { ImageFilters, ImagePage, ImageSummary, ImageView, ThumbnailAnswer, TileCoordinate } from './types';

export const kImageListPrefix = 'images:list:';
export const kViewTtlMs = 60000;
export const kTilesTtlMs = 60000;
export const kThumbnailTtlMs = 300000;

export interface ListImagesOptions {
  offset?: number;
  projectionScope?: string;
  signal?: AbortSignal;
}

export function imageListKey(
  cursor: string | undefined,
  limit: number | undefined,
  filters: ImageFilters | undefined,
  offset: number | undefined,
  projectionScope: string | undefined,
): string {
  const f = filters ?? {};
  const parts = [
    projectionScope ?? 'open',
    cursor ?? 'start',
    offset === undefined ? 'cursor' : String(offset),
    limit === undefined ? 'default' : String(limit),
    f.workflowStatus ?? 'all',
    f.reviewSetId ?? 'any-set',
    f.split ?? 'any-split',
    f.order ?? 'path',
    f.qc === undefined ? 'any-tags' : JSON.stringify(f.qc),
    f.findingRule ?? 'any-finding',
  ];
  return kImageListPrefix + parts.join(':');
}

export function listImages(
  cursor: string | undefined,
  limit: number | undefined,
  filters: ImageFilters | undefined,
  { offset, projectionScope, signal }: ListImagesOptions = {},
): Promise<ImagePage<ImageSummary>> {
  return requestCache.fetch(
    imageListKey(cursor, limit, filters, offset, projectionScope),
    () => imagesList({ cursor, offset, limit, filters }),
    { revisionOf: (page) => page.projectionRevision, revisionScope: projectionScope, signal },
  );
}

export function getImageView(imageId: string): Promise<ImageView> {
  return requestCache.fetch(`images:view:${imageId}`, () => imagesGetView(imageId), { ttlMs: kViewTtlMs });
}

export function getDisplayTiles(
  imageId: string,
  preset: unknown,
  level: number,
  coordinates: TileCoordinate[],
  signal?: AbortSignal,
): Promise<unknown> {
  const coords = coordinates.map(({ x, y }) => `${x},${y}`).join(';');
  return requestCache.fetch(
    `images:tiles:${imageId}:${JSON.stringify(preset)}:${level}:${coords}`,
    () => imagesGetDisplayTiles(imageId, { preset, level, coordinates }),
    { ttlMs: kTilesTtlMs, signal },
  );
}

export const thumbnailKey = (imageId: string) => `images:thumbnail:${imageId}`;

export function getThumbnail(imageId: string): Promise<ThumbnailAnswer> {
  return requestCache.fetch(thumbnailKey(imageId), () => imagesGetThumbnail(imageId), {
    ttlMs: kThumbnailTtlMs,
  });
}

export function invalidateImageLists(): void {
  requestCache.invalidate(kImageListPrefix);
}
