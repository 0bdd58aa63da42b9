// How the splits and the built-in QC tags are named wherever they show.
import type { DatasetSplit } from '../bridge/types';

export const kSplitLabels: Record<DatasetSplit, string> = {
  train: 'Train',
  validation: 'Validation',
  test: 'Test',
  unassigned: 'Unassigned',
};

export const kBuiltInQcTags: { key: string; label: string }[] = [
  { key: 'blurry', label: 'Blurry' },
  { key: 'missingAnnotation', label: 'Missing annotation' },
  { key: 'wrongClass', label: 'Wrong class' },
  { key: 'badPolygon', label: 'Bad polygon' },
  { key: 'duplicate', label: 'Duplicate' },
  { key: 'classAmbiguity', label: 'Class ambiguity' },
];
