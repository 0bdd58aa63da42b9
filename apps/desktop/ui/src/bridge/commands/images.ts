// Image engine and image browsing commands. Views, tiles, thumbnails and list pages go
// through the request cache (../images.ts); call these directly only for uncached reads.
import { callCommand } from '../ipc';
import type {
  BulkUpdateOutcome,
  ImageFilters,
  ImageReviewState,
  ImageSummary,
  LocateResult,
  QcTag,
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
  callCommand<ImagePage<ImageSummary>>('images_list', { cursor, offset, limit, filters });
/** The filters travel as an explicit null when absent. */
export const imagesListIds = (filters?: ImageFilters | null) =>
  callCommand<string[]>('images_list_ids', { filters: filters ?? null });
export const imagesGet = (imageId: string) => callCommand<ImageRecord>('images_get', { imageId });
export interface LocateRequest {
  filters?: ImageFilters;
  imageId?: string;
  position?: number;
  edge?: 'first' | 'last';
}

export const imagesLocate = (request: LocateRequest) => callCommand<LocateResult | null>('images_locate', { request });
export const imagesNextMatching = (imageId: string, filters?: ImageFilters) =>
  callCommand<string | null>('images_next_matching', { imageId, filters });
export const imagesSetWorkflowStatus = (imageId: string, status: WorkflowStatus) =>
  callCommand<ImageRecord>('images_set_workflow_status', { imageId, status });
export const imagesSetQcTags = (imageId: string, tags: QcTag[]) =>
  callCommand<ImageRecord>('images_set_qc_tags', { imageId, tags });
export interface BulkUpdateRequest {
  imageIds: string[];
  status?: WorkflowStatus;
  addTags?: QcTag[];
  removeTags?: QcTag[];
}

export const imagesBulkUpdate = (request: BulkUpdateRequest) =>
  callCommand<BulkUpdateOutcome>('images_bulk_update', { request });
export const imagesBulkRestore = (states: ImageReviewState[]) =>
  callCommand<BulkUpdateOutcome>('images_bulk_restore', { states });
