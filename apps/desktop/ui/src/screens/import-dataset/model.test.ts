import { describe, expect, it } from 'vitest';
import type { DetectionCandidate } from '../../bridge/types';
import {
  detectionStatus,
  formFromCandidate,
  importedText,
  importRequest,
  incompatibleText,
  kInitialForm,
  mismatchWarning,
  pickCandidate,
  progressText,
} from './model';

const candidate = (format: string, confidence: number, extra: Partial<DetectionCandidate> = {}): DetectionCandidate => ({
  format,
  confidence,
  imagesDir: 'images/train',
  labelsDir: 'labels/train',
  yamlPath: 'data.yaml',
  reason: '',
  imageCount: 1200,
  labelCount: 1100,
  splits: [],
  ...extra,
});

describe('picking a detected layout', () => {
  it.each([
    ['the best when it fits', [candidate('yoloDetection', 0.9), candidate('cocoDetection', 0.88)], 'yolo_detection', 'yoloDetection'],
    ['a close one with the project geometry', [candidate('yoloDetection', 0.9), candidate('yoloSegmentation', 0.85)], 'coco_polygon', 'yoloSegmentation'],
    ['not one further than 0.05 away', [candidate('yoloDetection', 0.9), candidate('yoloSegmentation', 0.849)], 'coco_polygon', 'yoloDetection'],
    // 0.9 and 0.9 − 0.05 in 32 bits, as the detection writes them.
    ['the box reading of a polygon file', [candidate('cocoPolygon', 0.9), candidate('cocoDetection', 0.84999996)], 'yolo_detection', 'cocoDetection'],
    ['an unknown project format counts as boxes', [candidate('yoloPose', 0.9), candidate('cocoDetection', 0.88)], 'custom_thing', 'cocoDetection'],
  ])('%s', (_, candidates, projectFormat, picked) => {
    expect(pickCandidate(candidates, projectFormat)?.format).toBe(picked);
  });

  it('an empty list picks none', () => {
    expect(pickCandidate([], 'yolo_detection')).toBeNull();
  });

  it.each([
    [candidate('yoloDetection', 1), `Detected YOLO detection: ${(1200).toLocaleString()} images, ${(1100).toLocaleString()} label files.`],
    [candidate('cocoPolygon', 1, { labelCount: 0, imageCount: 7 }), 'Found 7 images and no labels.'],
    [null, 'Could not recognise a dataset in this folder.'],
  ])('status line %#', (picked, text) => {
    expect(detectionStatus(picked)).toBe(text);
  });

  it('fills the fields of the picked layout; a layout without labels keeps the chosen format', () => {
    expect(formFromCandidate(kInitialForm, candidate('yoloObb', 1, { labelsDir: null, yamlPath: null }))).toMatchObject({
      format: 'yolo_obb',
      imagesPath: 'images/train',
      labelsPath: '',
      yamlPath: '',
    });
    expect(formFromCandidate(kInitialForm, candidate('cocoDetection', 1, { annotationsPath: 'ann/instances.json' }))).toMatchObject({
      format: 'coco_detection',
      cocoPath: 'ann/instances.json',
      labelsPath: 'labels',
    });
    expect(formFromCandidate(kInitialForm, candidate('cocoDetection', 1, { labelCount: 0 })).format).toBe('yolo_detection');
  });
});

describe('what the dialog says', () => {
  it.each([
    ['yolo_detection', 'coco_detection', null],
    ['yolo_segmentation', 'coco_polygon', null],
    ['yolo_detection', 'yolo_pose', 'This project is YOLO detection (boxes), so a YOLO pose dataset cannot be imported into it.'],
    ['my_format', 'yolo_obb', 'This project is my_format (boxes), so a YOLO OBB dataset cannot be imported into it.'],
  ])('project %s, chosen %s', (project, chosen, text) => {
    expect(incompatibleText(project, chosen)).toBe(text);
  });

  it.each([
    ['coco_detection', candidate('yoloDetection', 1), 'The files look like YOLO detection. Labels that do not match the chosen format are left out.'],
    ['yolo_detection', candidate('yoloDetection', 1), null],
    ['coco_detection', candidate('yoloDetection', 1, { labelCount: 0 }), null],
  ])('chosen %s', (chosen, picked, text) => {
    expect(mismatchWarning(chosen, picked)).toBe(text);
  });

  it.each([
    [null, false, 'Starting…'],
    [{ phase: 'read', done: 3, total: 1500 }, false, `Reading labels: 3 of ${(1500).toLocaleString()}`],
    [{ phase: 'copy', done: 0, total: 0 }, false, 'Copying images: 0 of 0'],
    [{ phase: 'finish', done: 9, total: 9 }, false, 'Adding the images to the project…'],
    [{ phase: 'copy', done: 1, total: 2 }, true, 'Cancelling and removing what was copied…'],
  ])('progress %j', (progress, cancelling, text) => {
    expect(progressText(progress, cancelling)).toBe(text);
  });

  it('reports what came in', () => {
    expect(importedText(1, 0)).toBe('Imported 1 image and 0 annotations');
  });
});

describe('the request', () => {
  it.each([
    ['an empty folder sends nothing', { path: '   ' }, null],
    [
      'YOLO: trimmed fields, empty ones left out, the defaults of new images',
      { path: ' /data/more ', imagesPath: '  ', labelsPath: ' lbl ', yamlPath: '' },
      { path: '/data/more', format: 'yolo_detection', imagesPath: 'images', labelsPath: 'lbl', targetWorkflowStatus: 'unreviewed', targetSplit: 'unassigned' },
    ],
    [
      'COCO: the annotations only, with a set',
      { path: '/d', format: 'coco_polygon', cocoPath: 'a.json', reviewSetId: 'rset_01', status: 'approved', split: 'test' },
      { path: '/d', format: 'coco_polygon', imagesPath: 'images', cocoPath: 'a.json', targetWorkflowStatus: 'approved', targetSplit: 'test', targetReviewSetId: 'rset_01' },
    ],
  ] as const)('%s', (_, fields, request) => {
    expect(importRequest({ ...kInitialForm, ...fields })).toEqual(request);
  });
});
