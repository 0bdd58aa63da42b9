// Review sets and project statistics.
import { callCommand } from '../ipc';
import type { ProjectStats, ReviewSet, ReviewSetProgress, ReviewSets, ReviewSetsUpdate, SplitOutcome } from '../types';

export const reviewSetsList = () => callCommand<ReviewSets>('review_sets_list');
export const reviewSetsReload = () => callCommand<ReviewSets>('review_sets_reload');
export const reviewSetsProgress = () => callCommand<ReviewSetProgress[]>('review_sets_progress');
export const reviewSetsSave = (sets: ReviewSet[], expectedRevision: number) =>
  callCommand<ReviewSets>('review_sets_save', { sets, expectedRevision });
export const reviewSetsSplit = (request: unknown) => callCommand<SplitOutcome>('review_sets_split', { request });
export const reviewSetsRebalance = (expectedRevision: number) =>
  callCommand<SplitOutcome>('review_sets_rebalance', { expectedRevision });
export const reviewSetsCreateCustom = (request: unknown) =>
  callCommand<ReviewSetsUpdate>('review_sets_create_custom', { request });
export const reviewSetsCreateCustomRange = (request: unknown) =>
  callCommand<ReviewSetsUpdate>('review_sets_create_custom_range', { request });
export const reviewSetsRename = (request: unknown) => callCommand<ReviewSets>('review_sets_rename', { request });
export const reviewSetsRemove = (request: unknown) => callCommand<ReviewSets>('review_sets_remove', { request });
export const reviewSetsAddImages = (request: unknown) =>
  callCommand<ReviewSetsUpdate>('review_sets_add_images', { request });
export const reviewSetsAddImagesRange = (request: unknown) =>
  callCommand<ReviewSetsUpdate>('review_sets_add_images_range', { request });
export const projectGetStats = () => callCommand<ProjectStats>('project_get_stats');
