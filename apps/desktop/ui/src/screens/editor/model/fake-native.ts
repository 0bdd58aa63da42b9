// A small stand-in for the native editing commands, for the editor's tests: it keeps one image's
// annotations in memory and answers the operations the editor sends.
import { FakeTransport } from '../../../bridge/fake-transport';
import { requestCache } from '../../../bridge/request-cache';
import type { Annotation, ApplyResult, Geometry, ProjectSummary } from '../../../bridge/types';
import type { EditorBinding } from './editor-state';

export const kImage = 'img_01HZZZZZZZZZZZZZZZZZZZZZZA';
export const kOtherImage = 'img_01HZZZZZZZZZZZZZZZZZZZZZZB';

export function project(change: Partial<ProjectSummary> = {}): ProjectSummary {
  return {
    projectId: 'prj_01HZZZZZZZZZZZZZZZZZZZZZZP',
    datasetRoot: '/data/a',
    syncMode: 'direct',
    format: 'yolo_segmentation',
    imageCount: 2,
    annotationCount: 0,
    classes: [
      { id: 0, name: 'person', color: '#AA0000' },
      { id: 1, name: 'car', color: '#00AA00' },
      { id: 2, name: 'cat', color: '#0000AA' },
    ],
    diagnostics: [],
    ...change,
  };
}

export function binding(change: Partial<EditorBinding> = {}): EditorBinding {
  return {
    project: project(),
    imageId: kImage,
    brushOutput: 'mask',
    tolerance: 2,
    nodataColor: null,
    nodataTolerance: 12,
    initialSelection: [],
    ...change,
  };
}

let serial = 0;
const newId = () => `ann_01HZZZZZZZZZZZZZZZZZZZ${String(++serial).padStart(4, '0')}`;

export function annotation(geometry: Geometry, change: Partial<Annotation> = {}): Annotation {
  return {
    id: newId(),
    imageId: kImage,
    classId: 0,
    geometry,
    attributes: {},
    sourceFormat: 'native',
    createdBy: 'usr_1',
    updatedBy: 'usr_1',
    revision: 0,
    ...change,
  };
}

export const box = (x: number, y: number, width: number, height: number): Geometry => ({ type: 'box', x, y, width, height });
export const maskGeometry = (maskId = 'm1', revision = 0): Geometry => ({ type: 'mask', maskRef: { maskId, revision }, width: 400, height: 300 });

export interface FakeNative {
  transport: FakeTransport;
  annotations: Map<string, Annotation[]>;
  operations: Record<string, unknown>[];
  /** Operations to refuse: a predicate and the error it throws. */
  refuse: ((op: Record<string, unknown>) => object | null) | null;
  /** Answers of mask strokes, when set. */
  strokeAnswer: ((op: Record<string, unknown>) => Partial<ApplyResult>) | null;
  outline: (id: string) => unknown;
}

export function fakeNative(initial: Annotation[] = [], size = { width: 400, height: 300 }): FakeNative {
  requestCache.invalidate('images:');
  const transport = new FakeTransport().install();
  const native: FakeNative = {
    transport,
    annotations: new Map([[kImage, [...initial]], [kOtherImage, []]]),
    operations: [],
    refuse: null,
    strokeAnswer: null,
    outline: () => [
      { x: 10, y: 10 },
      { x: 60, y: 10 },
      { x: 60, y: 60 },
      { x: 10, y: 60 },
    ],
  };
  const listOf = (imageId: string) => native.annotations.get(imageId) ?? [];
  const find = (id: unknown) => {
    for (const list of native.annotations.values()) {
      const a = list.find((x) => x.id === id);
      if (a) return a;
    }
    return null;
  };
  const replace = (a: Annotation) => {
    const list = listOf(a.imageId);
    native.annotations.set(a.imageId, list.map((x) => (x.id === a.id ? a : x)));
  };
  transport
    .on('images_get_view', ({ imageId }) => ({
      imageId,
      width: size.width,
      height: size.height,
      source: { kind: 'direct', asset: { url: `kestrova-asset://localhost/${String(imageId)}` }, nativeRgb: true },
    }))
    .on('images_get', ({ imageId }) => ({ id: imageId, relativePath: 'a.jpg', width: size.width, height: size.height, split: 'train', workflowStatus: 'unreviewed', qcTags: [], revision: 1 }))
    .on('annotations_list', ({ imageId }) => [...listOf(String(imageId))])
    .on('masks_get_outline', ({ annotationId }) => native.outline(String(annotationId)))
    .on('annotations_apply_operation', ({ operation }) => {
      const op = operation as Record<string, unknown>;
      native.operations.push(op);
      const refusal = native.refuse?.(op);
      if (refusal) throw refusal;
      const base = { canUndo: true, canRedo: false };
      switch (op.type) {
        case 'create':
        case 'createMaskWithStroke': {
          const geometry = op.type === 'create' ? (op.geometry as Geometry) : maskGeometry(`m${serial + 1}`);
          const a = annotation(geometry, { imageId: String(op.imageId), classId: Number(op.classId) });
          native.annotations.set(a.imageId, [...listOf(a.imageId), a]);
          const extra = op.type === 'createMaskWithStroke' ? { paintedPixels: 50, ...native.strokeAnswer?.(op) } : {};
          return { annotation: a, ...extra, imageId: a.imageId, ...base };
        }
        case 'delete': {
          const a = find(op.annotationId);
          if (!a) throw { code: 'annotations.not_found', message: 'annotation not found', correlationId: 'c' };
          native.annotations.set(a.imageId, listOf(a.imageId).filter((x) => x.id !== a.id));
          return { deletedAnnotationId: a.id, imageId: a.imageId, ...base };
        }
        default: {
          const a = find(op.annotationId);
          if (!a) throw { code: 'annotations.not_found', message: 'annotation not found', correlationId: 'c' };
          let next: Annotation = { ...a, revision: a.revision + 1 };
          if (op.type === 'updateGeometry') next.geometry = op.geometry as Geometry;
          if (op.type === 'updateClass') next.classId = Number(op.classId);
          if (op.type === 'convertGeometry') {
            const target = op.target;
            next.geometry =
              target === 'mask'
                ? maskGeometry('converted')
                : target === 'box'
                  ? box(10, 10, 50, 50)
                  : target === 'obb'
                    ? { type: 'orientedBox', cx: 35, cy: 35, width: 50, height: 50, angleDeg: 0 }
                    : { type: 'polygon', rings: [[{ x: 10, y: 10 }, { x: 60, y: 10 }, { x: 60, y: 60 }]] };
          }
          if (op.type === 'paintMask' || op.type === 'translateMask') {
            const g = a.geometry as Extract<Geometry, { type: 'mask' }>;
            next = { ...next, geometry: { ...g, maskRef: { ...g.maskRef, revision: g.maskRef.revision + 1 } } };
          }
          replace(next);
          const extra = op.type === 'paintMask' ? { paintedPixels: 20, maskIsEmpty: false, ...native.strokeAnswer?.(op) } : {};
          return { annotation: next, ...extra, imageId: next.imageId, ...base };
        }
      }
    });
  return native;
}

export const opsOf = (native: FakeNative, type: string) => native.operations.filter((op) => op.type === type);
