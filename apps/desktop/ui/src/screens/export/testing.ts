// Answers of the native side for the export tests.
import type { ExportManifest, ExportPreflight, ExportRecord } from '../../bridge/types';

export const kPreflight: ExportPreflight = {
  canExport: true,
  blockingErrors: [],
  warnings: [],
  imageCount: 8,
  annotationCount: 30,
  matchedImageCount: 8,
  matchedAnnotationCount: 30,
  exportedAnnotationCount: 30,
  posePreservedBoxCount: 0,
  poseRecoveredBoxCount: 0,
  poseGeneratedBoxCount: 0,
  suggestedName: 'coco8-yolo',
  configFingerprint: 'a1b2c3',
};

export const kManifest: ExportManifest = {
  appVersion: '3.9.0',
  exportedAt: '2026-12-16T16:00:00Z',
  projectId: 'prj_1',
  workspaceRevision: 0,
  format: 'yolo_detection',
  sourceImageCount: 8,
  imageCount: 8,
  annotationCount: 30,
  warnings: [],
  filter: { statuses: ['unreviewed'] },
  splitPlan: null,
  poseBox: null,
  labelContentSha256: 'ab',
  countsByClass: [
    { classId: 0, name: 'person', annotationCount: 30 },
    { classId: 1, name: 'bicycle', annotationCount: 0 },
  ],
  configFingerprint: 'a1b2c3',
};

export function record(id: string, change: Partial<ExportRecord> = {}): ExportRecord {
  return {
    id,
    configFingerprint: `fp-${id}`,
    name: `export-${id}`,
    destination: `/out/export-${id}`,
    exportedAt: new Date(Date.now() - 3600_000).toISOString(),
    appVersion: '3.9.0',
    format: 'yolo_detection',
    workspaceRevision: 0,
    sourceImageCount: 8,
    imageCount: 8,
    annotationCount: 30,
    countsByClass: [],
    labelContentSha256: 'ab',
    ...change,
  };
}
