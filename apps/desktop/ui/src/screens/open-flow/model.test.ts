import { describe, expect, it } from 'vitest';
import type { DetectionCandidate } from '../../bridge/types';
import {
  candidateCounts,
  candidateRequest,
  currentStepNumber,
  droppedFolderPath,
  flowReducer,
  folderName,
  formatName,
  footerPath,
  kIdle,
  kManualDefaults,
  manualStart,
  manualRequest,
  matchText,
  progressLine,
  sizeText,
  speedText,
  stepMarks,
  type FlowAction,
  type FlowState,
  type NeedsSetup,
} from './model';

const candidate = (format: string, extra: Partial<DetectionCandidate> = {}): DetectionCandidate => ({
  format,
  confidence: 0.9,
  reason: 'data.yaml with train and val',
  imagesDir: 'images',
  imageCount: 8,
  labelCount: 8,
  splits: [],
  ...extra,
});

const review: NeedsSetup = {
  step: 'needsSetup',
  path: '/data/coco8',
  candidates: [candidate('yoloDetection'), candidate('cocoDetection')],
  selectedIndex: 1,
  mode: 'initialize',
};
const found = { imagesDir: 'images', labelsDir: 'labels', yamlPath: 'coco8.yaml' };
const scanning: FlowState = { step: 'scanning', path: '/d', jobId: 'j1' };
const initializing: FlowState = { step: 'initializing', path: '/d', recovery: review, jobId: 'j2' };
const pulling: FlowState = { step: 'pulling', path: '/d', phase: { kind: 'planning' }, jobId: 'p1' };
const progress = { phase: 'scan', processedImages: 3, totalImages: 8, annotationCount: 5 };

describe('open flow transitions', () => {
  const cases: [string, FlowState, FlowAction, FlowState][] = [
    ['folderSelected from any step', review, { type: 'folderSelected', path: '/x' }, { step: 'scanning', path: '/x' }],
    ['pullStarted plans', kIdle, { type: 'pullStarted', path: '/x' }, { step: 'pulling', path: '/x', phase: { kind: 'planning' } }],
    ['pullJobStarted records the id', { step: 'pulling', path: '/x', phase: { kind: 'planning' } }, { type: 'pullJobStarted', jobId: 'p9' }, { step: 'pulling', path: '/x', phase: { kind: 'planning' }, jobId: 'p9' }],
    ['pullJobStarted elsewhere does nothing', review, { type: 'pullJobStarted', jobId: 'p9' }, review],
    ['pullPhase of another job does nothing', pulling, { type: 'pullPhase', jobId: 'other', phase: { kind: 'cancelling' } }, pulling],
    ['pullPhase of its job', pulling, { type: 'pullPhase', jobId: 'p1', phase: { kind: 'cancelling' } }, { ...pulling, phase: { kind: 'cancelling' } } as FlowState],
    ['no candidates go to the manual form', scanning, { type: 'candidatesFound', path: '/d', candidates: [], mode: 'repair' }, { step: 'manualMapping', path: '/d', mode: 'repair' }],
    ['candidates select the first', scanning, { type: 'candidatesFound', path: '/d', candidates: review.candidates, mode: 'repair', explanation: 'empty' }, { step: 'needsSetup', path: '/d', candidates: review.candidates, selectedIndex: 0, mode: 'repair', explanation: 'empty' }],
    ['refusals go with no candidates to the manual form', scanning, { type: 'candidatesFound', path: '/d', candidates: [], mode: 'initialize', refusals: ['why'] }, { step: 'manualMapping', path: '/d', mode: 'initialize', refusals: ['why'] }],
    ['refusals stay with the review', scanning, { type: 'candidatesFound', path: '/d', candidates: review.candidates, mode: 'initialize', refusals: ['why'] }, { step: 'needsSetup', path: '/d', candidates: review.candidates, selectedIndex: 0, mode: 'initialize', refusals: ['why'] }],
    ['the manual form takes the review\'s refusals', { ...review, refusals: ['why'] }, { type: 'openManualMapping' }, { step: 'manualMapping', path: review.path, mode: 'initialize', returnTo: { ...review, refusals: ['why'] }, refusals: ['why'] }],
    ['the refused layout goes with its refusals to the manual form', scanning, { type: 'candidatesFound', path: '/d', candidates: [], mode: 'initialize', refusals: ['why'], refusedLayout: found }, { step: 'manualMapping', path: '/d', mode: 'initialize', refusals: ['why'], refusedLayout: found }],
    ['the review keeps the refused layout for the manual form', { ...review, refusals: ['why'], refusedLayout: found }, { type: 'openManualMapping' }, { step: 'manualMapping', path: review.path, mode: 'initialize', returnTo: { ...review, refusals: ['why'], refusedLayout: found }, refusals: ['why'], refusedLayout: found }],
    ['a refused layout without refusals is dropped', scanning, { type: 'candidatesFound', path: '/d', candidates: [], mode: 'initialize', refusedLayout: found }, { step: 'manualMapping', path: '/d', mode: 'initialize' }],
    ['a selection below 0 holds at 0', review, { type: 'candidateSelected', index: -3 }, { ...review, selectedIndex: 0 }],
    ['a selection past the end holds at the last', review, { type: 'candidateSelected', index: 7 }, { ...review, selectedIndex: 1 }],
    ['candidateSelected outside the review does nothing', scanning, { type: 'candidateSelected', index: 1 }, scanning],
    ['the manual form keeps the review', review, { type: 'openManualMapping' }, { step: 'manualMapping', path: review.path, mode: 'initialize', returnTo: review }],
    ['back returns to the saved review', { step: 'manualMapping', path: '/d', mode: 'initialize', returnTo: review }, { type: 'backFromManualMapping' }, review],
    ['back without a review goes to idle', { step: 'manualMapping', path: '/d', mode: 'initialize' }, { type: 'backFromManualMapping' }, kIdle],
    ['back elsewhere does nothing', review, { type: 'backFromManualMapping' }, review],
    ['jobStarted while scanning', { step: 'scanning', path: '/d' }, { type: 'jobStarted', jobId: 'j1' }, scanning],
    ['jobStarted elsewhere does nothing', review, { type: 'jobStarted', jobId: 'j1' }, review],
    ['jobProgress of its job', initializing, { type: 'jobProgress', jobId: 'j2', progress }, { ...initializing, progress } as FlowState],
    ['jobProgress of another job does nothing', initializing, { type: 'jobProgress', jobId: 'j1', progress }, initializing],
    ['cancelled returns to the recovery', initializing, { type: 'cancelled', recovery: review }, review],
    ['failed keeps the recovery', initializing, { type: 'failed', message: 'no', recovery: review }, { step: 'error', message: 'no', recovery: review }],
    ['recover returns to it', { step: 'error', message: 'no', recovery: review }, { type: 'recover' }, review],
    ['recover elsewhere does nothing', review, { type: 'recover' }, review],
    ['reset from anywhere', initializing, { type: 'reset' }, kIdle],
  ];
  it.each(cases)('%s', (_name, state, action, expected) => {
    expect(flowReducer(state, action)).toEqual(expected);
  });

  it('leaves out an empty list of refusals', () => {
    const found = { type: 'candidatesFound' as const, path: '/d', mode: 'initialize' as const, refusals: [] as string[] };
    expect(flowReducer(scanning, { ...found, candidates: [] })).toStrictEqual({ step: 'manualMapping', path: '/d', mode: 'initialize' });
    expect(flowReducer(scanning, { ...found, candidates: review.candidates })).not.toHaveProperty('refusals');
    expect(flowReducer(review, { type: 'openManualMapping' })).not.toHaveProperty('refusals');
  });
});

describe('format names', () => {
  it.each([
    ['yoloDetection', 'YOLO detection'],
    ['yoloSegmentation', 'YOLO segmentation'],
    ['yoloObb', 'YOLO OBB'],
    ['yoloPose', 'YOLO pose'],
    ['cocoDetection', 'COCO detection'],
    ['cocoPolygon', 'COCO polygon segmentation'],
    ['coco_polygon', 'COCO polygon segmentation'],
    ['pascalVoc', 'pascalVoc'],
  ])('%s reads %s', (format, name) => expect(formatName(format)).toBe(name));
});

describe('folder name', () => {
  it.each([
    ['/data/coco8', 'coco8'],
    ['/data/coco8///', 'coco8'],
    ['C:\\sets\\birds\\', 'birds'],
    ['/', '/'],
    ['coco8', 'coco8'],
  ])('%s → %s', (path, name) => expect(folderName(path)).toBe(name));
});

describe('size and speed texts', () => {
  it.each([
    [0, 'an unknown amount'],
    [-5, 'an unknown amount'],
    [1023, 'about 1,023 bytes'],
    [1024, 'about 1.0 KB'],
    [10 * 1024, 'about 10 KB'],
    [1.5 * 1024 ** 3, 'about 1.5 GB'],
    [3 * 1024 ** 5, 'about 3,072 TB'],
  ])('%s bytes', (bytes, text) => expect(sizeText(bytes, 'en-US')).toBe(text));

  it('gives a speed only from the first whole second', () => {
    expect(speedText(4096, 999, 'en-US')).toBeNull();
    expect(speedText(4096, 2000, 'en-US')).toBe('2.0 KB/s');
  });
});

describe('review and progress texts', () => {
  it('shows the confidence as a whole percentage', () => {
    expect(matchText(0.9)).toBe('90% match');
    expect(matchText(0.874)).toBe('87% match');
  });

  it('counts images, labels and each split', () => {
    const c = candidate('yoloDetection', { imageCount: 1200, labelCount: 3, splits: [{ split: 'train', imageCount: 1000, labelCount: 0 }, { split: 'val', imageCount: 200, labelCount: 0 }] });
    expect(candidateCounts(c, 'en-US')).toBe('1,200 images · 3 labels · train: 1,000 · val: 200');
    // A COCO layout has no label files: its counts leave them out rather than say "0 labels".
    const coco = candidate('cocoPolygon', { imageCount: 8, labelCount: 0, annotationsPath: 'annotations.json', splits: [{ split: 'train', imageCount: 8, labelCount: 0 }] });
    expect(candidateCounts(coco, 'en-US')).toBe('8 images · train: 8');
  });

  it('omits the total when it is 0', () => {
    const lines = [
      [{ phase: 'scan', processedImages: 12, totalImages: 0, annotationCount: 4 }, 'Scanning: 12 images · 4 annotations'],
      [{ phase: 'enumerate', processedImages: 1, totalImages: 0, annotationCount: 1 }, 'Finding images: 1 image · 1 annotation'],
      [{ phase: 'import', processedImages: 1, totalImages: 8, annotationCount: 0 }, 'Importing annotations: 1 / 8 images · 0 annotations'],
      [{ phase: 'materialize', processedImages: 8, totalImages: 8, annotationCount: 1200 }, 'Creating the workspace: 8 / 8 images · 1,200 annotations'],
      // A phase this page does not know is never shown by its id.
      [{ phase: 'write', processedImages: 3, totalImages: 8, annotationCount: 0 }, 'Working: 3 / 8 images · 0 annotations'],
    ] as const;
    for (const [progress, line] of lines) expect(progressLine(progress, 'en-US')).toBe(line);
  });
});

describe('import requests', () => {
  it('copies only the paths the candidate has', () => {
    expect(candidateRequest('/d', candidate('yoloDetection', { labelsDir: 'labels', yamlPath: 'data.yaml' }))).toEqual({
      path: '/d', format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'data.yaml',
    });
    expect(candidateRequest('/d', candidate('cocoPolygon', { annotationsPath: 'ann.json', labelsDir: null }))).toEqual({
      path: '/d', format: 'coco_polygon', imagesPath: 'images', cocoPath: 'ann.json',
    });
  });

  it('trims the manual fields and sends those of the format', () => {
    expect(manualRequest('/d', { ...kManualDefaults, imagesPath: ' img ' })).toEqual({
      path: '/d', format: 'yolo_detection', imagesPath: 'img', labelsPath: 'labels', yamlPath: 'data.yaml',
    });
    expect(manualRequest('/d', { ...kManualDefaults, format: 'coco_detection', labelsPath: '' })).toEqual({
      path: '/d', format: 'coco_detection', imagesPath: 'images', cocoPath: 'annotations.json',
    });
  });

  it.each([
    ['nothing found keeps the defaults', undefined, kManualDefaults],
    ['all three found', found, { ...kManualDefaults, imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' }],
    ['the images folder alone', { imagesDir: '.' }, { ...kManualDefaults, imagesPath: '.' }],
    ['no labels folder', { imagesDir: 'img', yamlPath: 'set.yml' }, { ...kManualDefaults, imagesPath: 'img', yamlPath: 'set.yml' }],
  ])('the manual form starts from where the refused layout was found: %s', (_, layout, form) => {
    expect(manualStart(layout)).toEqual(form);
  });

  it('refuses a shown field left blank', () => {
    expect(manualRequest('/d', { ...kManualDefaults, yamlPath: '  ' })).toBeNull();
    expect(manualRequest('/d', { ...kManualDefaults, format: 'coco_polygon', cocoPath: '' })).toBeNull();
  });
});

describe('step indicator', () => {
  const cases: [FlowState, number][] = [
    [{ step: 'probing', path: '/d' }, 1],
    [scanning, 1],
    [{ step: 'error', message: 'x', recovery: kIdle }, 1],
    [review, 2],
    [{ step: 'manualMapping', path: '/d', mode: 'initialize' }, 2],
    [{ step: 'error', message: 'x', recovery: review }, 2],
    [initializing, 3],
    [pulling, 3],
  ];
  it.each(cases)('%j is step %i', (state, number) => expect(currentStepNumber(state)).toBe(number));

  it('marks earlier steps done and later ones upcoming', () => {
    expect(stepMarks(review).map((m) => [m.mark, m.status])).toEqual([
      ['✓', 'complete'],
      ['2', 'current'],
      ['3', 'upcoming'],
    ]);
  });

  it('names the folder in the footer except while working', () => {
    expect(footerPath(review)).toBe('/data/coco8');
    expect(footerPath(scanning)).toBeNull();
    expect(footerPath(kIdle)).toBeNull();
  });
});

describe('dropped folders', () => {
  it.each([
    ['file:///data/my%20set/', '/data/my set'],
    ['# comment\r\nfile:///data/a\r\nfile:///data/b', '/data/a'],
    ['file://localhost/data/x', '/data/x'],
    ['file://otherhost/data/x', null],
    ['https://example.com/data', null],
    ['/data/plain', null],
    ['file:///data/%E0%A4%A', null],
    ['file:///data/a%00b', null],
    ['', null],
  ])('%j → %j', (uris, path) => expect(droppedFolderPath(uris)).toBe(path));
});
