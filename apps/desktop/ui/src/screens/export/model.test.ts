import { describe, expect, it } from 'vitest';
import type { DestinationCheck } from '../../bridge/types';
import {
  annotationsText,
  archiveDefaultName,
  canStartExport,
  configOf,
  datasetNameOf,
  defaultFormat,
  exportedSentence,
  initialForm,
  kIdleJob,
  partSizeProblem,
  poseInfoTexts,
  problemsOf,
  progressPercentOf,
  ratiosProblem,
  seedProblem,
  stepOf,
  type ExportForm,
  type ExportGate,
} from './model';
import { kPreflight } from './testing';


const form = (change: Partial<ExportForm> = {}): ExportForm => ({ ...initialForm('yolo_detection', 42), ...change });
const folder = { parentDir: '/out', folderName: 'coco8-yolo' };
const ok: DestinationCheck = { ok: true, willOverwrite: false };

describe('what the dialog sends', () => {
  it('builds a folder configuration with the trimmed name, nothing without a destination', () => {
    expect(configOf(form())).toBeNull();
    expect(configOf(form({ parentDir: '/out', folderName: '   ' }))).toBeNull();
    const config = configOf(form({ parentDir: '/out', folderName: '  coco8 export ' }))!;
    expect(config).toEqual({
      format: 'yolo_detection',
      destination: { kind: 'folder', parentDir: '/out', folderName: 'coco8 export' },
      filter: { statuses: ['unreviewed', 'inReview', 'approved', 'needsChanges', 'skipped', 'conflict'] },
    });
    expect(Object.keys(config)).toEqual(['format', 'destination', 'filter']);
  });

  it.each([
    ['none', '20', undefined],
    ['20', '20', 20000000000],
    ['10', '20', 10000000000],
    ['custom', '1.25', 1250000000],
    ['custom', '0.1', 100000000],
  ] as const)('a zip with part size %s (%s GB) sends %s bytes', (partSize, customGb, bytes) => {
    const config = configOf(form({ saveAs: 'zip', archivePath: '/out/a.zip', partSize, customGb }))!;
    expect(config.destination).toEqual(
      bytes === undefined ? { kind: 'zip', archivePath: '/out/a.zip' } : { kind: 'zip', archivePath: '/out/a.zip', maxPartSizeBytes: bytes },
    );
  });

  it.each(['0.05', '0.099', '0.000000001', '0', '-1', 'abc', ''])('refuses the custom part size "%s"', (customGb) => {
    const f = form({ saveAs: 'zip', archivePath: '/out/a.zip', partSize: 'custom', customGb });
    expect(configOf(f)!.destination).toEqual({ kind: 'zip', archivePath: '/out/a.zip' });
    expect(canStartExport(gate({ form: f }))).toBe(false);
    expect(partSizeProblem(f)).toBe('Enter a part size of at least 0.1 GB.');
  });

  it('sends the split plan, pose box, excluded tags and pattern only where they apply', () => {
    const keep = configOf(form({ ...folder, groupTiles: true, excludeQcTags: [] }))!;
    expect(keep.splitPlan).toBeUndefined();
    expect(keep.filter.excludeQcTags).toBeUndefined();
    const plan = configOf(form({ ...folder, splitMode: 'redistribute', groupTiles: false, excludeQcTags: ['blurry'] }))!;
    expect(plan.splitPlan).toEqual({ train: 70, validation: 20, test: 10, seed: 42, groupBySourceFolder: false, duplicateSafe: false });
    expect(plan.filter.excludeQcTags).toEqual(['blurry']);
    const blank = configOf(form({ ...folder, splitMode: 'redistribute', groupTiles: true, pattern: '  ' }))!;
    expect('groupPattern' in blank.splitPlan!).toBe(false);
    const tiles = configOf(form({ ...folder, splitMode: 'redistribute', groupTiles: true }))!;
    expect(tiles.splitPlan!.groupPattern).toBe(String.raw`^(.*)_r\d+_c\d+$`);
    expect(configOf(form({ ...folder, poseWidth: '12' }))!.poseBox).toBeUndefined();
    expect(configOf(form({ ...folder, format: 'yolo_pose' }))!.poseBox).toBeUndefined();
    expect(configOf(form({ ...folder, format: 'yolo_pose', poseWidth: '12.5' }))!.poseBox).toEqual({ minWidthPx: 12.5, minHeightPx: 0 });
  });
});

describe('validity', () => {
  it.each([
    ['70', '20', '10', null],
    ['70', '20', '11', 'Ratios must sum to 100 (currently 101).'],
    ['70', '20', 'x', 'Ratios must sum to 100 (currently –).'],
    ['70', '', '10', 'Ratios must sum to 100 (currently –).'],
    ['33.5', '33.5', '33', null],
  ])('ratios %s/%s/%s', (train, validation, test, problem) => {
    expect(ratiosProblem(form({ splitMode: 'redistribute', train, validation, test }))).toBe(problem);
    expect(ratiosProblem(form({ splitMode: 'keep', train, validation, test }))).toBeNull();
  });

  it.each([
    ['0', true],
    ['42', true],
    [' 999999 ', true],
    ['007', false],
    ['1e3', false],
    ['-1', false],
    ['+5', false],
    ['1.5', false],
    ['', false],
    ['99999999999999999999', false],
  ])('seed "%s" with Redistribute valid: %s; never looked at with Keep existing', (seed, valid) => {
    expect(seedProblem(form({ splitMode: 'redistribute', seed }))).toBe(valid ? null : 'Seed must be a non-negative integer.');
    expect(seedProblem(form({ splitMode: 'keep', seed }))).toBeNull();
  });
});

function gate(change: Partial<ExportGate> = {}): ExportGate {
  return {
    form: form(folder),
    preflight: kPreflight,
    check: ok,
    checking: false,
    preflightPending: false,
    patternPending: false,
    ...change,
  };
}

describe('the "Export" button', () => {
  it.each<[string, Partial<ExportGate>]>([
    ['no destination', { form: form() }],
    ['no preflight answer', { preflight: null }],
    ['the preflight refuses', { preflight: { ...kPreflight, canExport: false } }],
    ['no destination check', { check: null }],
    ['the destination is refused', { check: { ok: false, message: 'no', willOverwrite: false } }],
    ['ratios off', { form: form({ ...folder, splitMode: 'redistribute', test: '11' }) }],
    ['seed invalid', { form: form({ ...folder, splitMode: 'redistribute', seed: '007' }) }],
    ['a pattern edit pending', { patternPending: true }],
    ['pose box invalid', { form: form({ ...folder, format: 'yolo_pose', poseWidth: '10', poseHeight: '-1' }) }],
    ['part size invalid', { form: form({ saveAs: 'zip', archivePath: '/a.zip', partSize: 'custom', customGb: '0.05' }) }],
    ['a check running', { checking: true }],
    ['a preflight pending', { preflightPending: true }],
  ])('is disabled with %s', (_, change) => {
    expect(canStartExport(gate(change))).toBe(false);
  });

  it('is enabled when every condition holds', () => {
    expect(canStartExport(gate())).toBe(true);
    expect(canStartExport(gate({ form: form({ saveAs: 'zip', archivePath: '/a.zip', partSize: 'custom', customGb: '0.1' }) }))).toBe(true);
  });
});

describe('names', () => {
  it.each([
    ['coco8-yolo', 'x', 'yolo_detection', 'coco8-yolo.zip'],
    [null, 'My Data!', 'yolo_pose', 'My-Data--yolo_pose.zip'],
    [null, 'Übersicht 2024', 'coco_detection', 'bersicht-2024-coco_detection.zip'],
    [null, '', 'yolo_detection', 'kestrova-yolo_detection.zip'],
    ['!!!', '', 'yolo_detection', 'kestrova-export.zip'],
  ])('the archive for suggestion %s, dataset "%s" and %s is %s', (suggested, dataset, format, name) => {
    expect(archiveDefaultName(suggested, dataset, format)).toBe(name);
  });

  it.each([
    ['/data/coco8/', 'coco8'],
    ['C:\\data\\set one\\', 'set one'],
    ['', ''],
  ])('the dataset name of "%s" is "%s"', (root, name) => {
    expect(datasetNameOf(root)).toBe(name);
  });

  it.each([
    ['yolo_pose', 'yolo_pose'],
    ['coco_polygon', 'coco_polygon'],
    ['yoloDetection', 'yolo_detection'],
    ['', 'yolo_detection'],
  ])('a project of format "%s" opens on %s', (format, id) => {
    expect(defaultFormat(format)).toBe(id);
  });
});

describe('problems', () => {
  it('lists configuration problems and counts the others', () => {
    const preflight = {
      ...kPreflight,
      canExport: false,
      blockingErrors: [
        'Train would be empty with these ratios.',
        'img_001.jpg: polygon has fewer than 3 points',
        'img_004.jpg: class 99 is unknown',
        'Unknown split percentages',
      ],
    };
    expect(problemsOf('yolo_detection', preflight, null, false)).toEqual({
      configuration: ['Train would be empty with these ratios.', 'Unknown split percentages'],
      dataErrorCount: 2,
    });
    expect(problemsOf('yolo_detection', preflight, 'disk gone', false).dataErrorCount).toBe(3);
    expect(problemsOf('yolo_detection', { ...preflight, canExport: true }, null, false)).toEqual({ configuration: [], dataErrorCount: 0 });
  });

  it('hides the pose-box problems while a suggestion is being applied', () => {
    const preflight = {
      ...kPreflight,
      canExport: false,
      blockingErrors: ['3 points have no stored or recoverable object box', 'Minimum box size is required', 'project has no keypoint schema; cannot export as YOLO pose'],
      poseSuggestedBox: { minWidthPx: 12, minHeightPx: 20 },
    };
    expect(problemsOf('yolo_pose', preflight, null, true).configuration).toEqual(['project has no keypoint schema; cannot export as YOLO pose']);
    expect(problemsOf('yolo_pose', preflight, null, false).configuration).toHaveLength(3);
  });
});

describe('pose box information', () => {
  const pose = form({ format: 'yolo_pose' });
  it.each([
    [{ sourceFormat: 'yolo_pose', labelsDirFound: true, sourceRowCount: 0 }, 'No existing boxes to measure, and the original label files have no usable boxes. Enter a size.'],
    [{ sourceFormat: 'yolo_pose', labelsDirFound: true, sourceRowCount: 5 }, 'No box size could be worked out. Enter one.'],
    [
      { sourceFormat: 'yolo_pose', labelsDirFound: false, sourceRowCount: 0 },
      'No existing boxes to measure, and the dataset’s original label folder was not found (is its drive connected?). Enter a size.',
    ],
    [{ sourceFormat: 'coco_keypoints', labelsDirFound: false, sourceRowCount: 0 }, 'No existing boxes to measure: this project was imported as coco_keypoints, not YOLO pose. Enter a size.'],
  ])('diagnostics %o read "%s"', (poseDiagnostics, text) => {
    expect(poseInfoTexts(pose, false, { ...kPreflight, poseDiagnostics }).slice(1)).toEqual([text]);
  });

  it.each([
    ['sourceLabels', 'Pre-filled with the median box size in the dataset’s original label files.'],
    ['projectBoxes', 'Pre-filled with the median size of this project’s existing boxes.'],
  ] as const)('a suggestion from %s reads "%s" until the user types', (source, text) => {
    const preflight = { ...kPreflight, poseSuggestedBox: { minWidthPx: 12, minHeightPx: 20 }, poseSuggestionSource: source };
    const filled = form({ format: 'yolo_pose', poseWidth: '12', poseHeight: '20' });
    expect(poseInfoTexts(filled, false, preflight).slice(1)).toEqual([text]);
    expect(poseInfoTexts(filled, true, preflight).slice(1)).toEqual([]);
  });
});

describe('the job', () => {
  it.each([
    [{}, 'form'],
    [{ running: true, manifest: {} }, 'running'],
    [{ manifest: {}, error: 'x' }, 'done'],
    [{ error: 'x' }, 'error'],
    [{ error: '' }, 'error'],
  ] as const)('state %o shows the %s step', (change, step) => {
    expect(stepOf({ ...kIdleJob, ...(change as object) })).toBe(step);
  });

  it.each([
    [null, 0],
    [{ phase: 'writing', processed: 3, total: 0 }, 0],
    [{ phase: 'writing', processed: 1, total: 3 }, 33],
    [{ phase: 'writing', processed: 2, total: 3 }, 67],
    [{ phase: 'writing', processed: 9, total: 3 }, 100],
  ])('progress %o is %i%', (progress, percent) => {
    expect(progressPercentOf(progress)).toBe(percent);
  });
});

describe('counts in the summary', () => {
  it('puts one of a kind in the singular', () => {
    expect(annotationsText({ ...kPreflight, matchedAnnotationCount: 1, exportedAnnotationCount: 1 })).toBe('1 annotation');
    expect(annotationsText({ ...kPreflight, matchedAnnotationCount: 1, exportedAnnotationCount: 0 })).toBe('0 of 1 annotation');
    expect(exportedSentence({ imageCount: 1, sourceImageCount: 1, annotationCount: 1 } as Parameters<typeof exportedSentence>[0])).toBe(
      'Exported 1 of 1 image and 1 annotation.',
    );
  });
});
