// Image engine and image browsing commands. Views, tiles, thumbnails and list pages go
// through the request cache (../images.ts); call these directly only for uncached reads.
import { callCommand } from '../ipc';
import type {
  ImageFilters,
  ImagePage,
  ImageRecord,
  ImageView,
  ThumbnailAnswer,
  TileCoordinate,
  WorkflowStatus,
} from '../types';

export interface DisplayTileRequest {
  preset: unknown;
  level: number;
  coordinates: TileCoordinate[];
}

export const imagesGetView = (imageId: string) => callCommand<ImageView>('images_get_view', { imageId });
export const imagesGetDisplayTiles = (imageId: string, request: DisplayTileRequest) =>
  callCommand<unknown>('images_get_display_tiles', { imageId, request });
export const imagesGetThumbnail = (imageId: string) =>
  callCommand<ThumbnailAnswer>('images_get_thumbnail', { imageId });

export interface ImagesListArgs {
  cursor?: string;
  offset?: number;
  limit?: number;
  filters?: ImageFilters;
}

export const imagesList = ({ cursor, offset, limit, filters }: ImagesListArgs) =>
  callCommand<ImagePage>('images_list', { cursor, offset, limit, filters });
/** The filters travel as an explicit null when absent. */
export const imagesListIds = (filters?: ImageFilters | null) =>
  callCommand<string[]>('images_list_ids', { filters: filters ?? null });
export const imagesGet = (imageId: string) => callCommand<ImageRecord>('images_get', { imageId });
export const imagesLocate = (request: unknown) => callCommand<unknown>('images_locate', { request });
export const imagesNextMatching = (imageId: string, filters?: ImageFilters) =>
  callCommand<string | null>('images_next_matching', { imageId, filters });
export const imagesSetWorkflowStatus = (imageId: string, status: WorkflowStatus) =>
  callCommand<ImageRecord>('images_set_workflow_status', { imageId, status });
export const imagesSetQcTags = (imageId: string, tags: unknown[]) =>
  callCommand<unknown>('images_set_qc_tags', { imageId, tags });
export const imagesBulkUpdate = (request: unknown) => callCommand<unknown>('images_bulk_update', { request });
export const imagesBulkRestore = (states: unknown) => callCommand<unknown>('images_bulk_restore', { states });
