// The editor's own texts, each in one place.
import { formatLabel } from '../../../bridge/formats';
import type { GeometryKind } from '../../../bridge/types';
import type { Tool } from '../../../state/preferences';

export const kFallbackClassColor = '#4F8A8B';
export const kNoticeMs = 4000;

export const kToolLabels: Record<Tool, string> = {
  select: 'Select',
  pan: 'Pan',
  box: 'Box',
  obb: 'OBB',
  polygon: 'Polygon',
  brush: 'Brush',
  keypoints: 'Points',
  smart: 'Smart',
};

export const kToolKeys: Record<Tool, string> = {
  select: 'V',
  pan: 'H',
  box: 'R',
  obb: 'O',
  polygon: 'P',
  brush: 'B',
  keypoints: 'K',
  smart: 'S',
};

export const kToolHints: Record<Tool, string> = {
  select: 'Click a shape to edit · Space pans',
  pan: 'Drag to move · wheel to zoom',
  box: 'Drag to draw · Enter keeps it · Esc discards',
  obb: 'Drag to draw, then rotate · Enter keeps it · Esc discards',
  polygon: 'Click points · Enter closes · Esc discards',
  brush: 'Alt+wheel or [ ] resizes · E toggles erase · Enter keeps it · Esc discards',
  keypoints: 'Click to place the next point · click a point to toggle visibility',
  smart: 'Click an object · Alt-click excludes · Tab cycles · Enter keeps it',
};

const kBrushOutputWords = { polygon: 'polygon', box: 'box', orientedBox: 'OBB' } as const;
export const brushConvertHint = (output: keyof typeof kBrushOutputWords) =>
  `Alt+wheel resizes · Enter or pause converts to ${kBrushOutputWords[output]} · E toggles erase`;

export const kNoPoseSchemaTool = 'This project has no pose schema, so there is no skeleton to place points on';
export const kSmartLoading = 'Activating segmentation model…';
export const kSmartNeedsModel = 'Smart select needs a segmentation model — set one up in Settings → AI assist';
export const kSmartNeedsModelToast = 'Smart Select needs a segmentation model first.';
export const kOpenAiAssist = 'Open Settings → AI assist';

export const kKindWords: Record<GeometryKind, string> = {
  box: 'Boxes',
  polygon: 'Polygons',
  orientedBox: 'Oriented boxes',
  mask: 'Masks',
  keypoints: 'Keypoints',
};

export const kKindLabels: Record<GeometryKind, string> = {
  box: 'Box',
  polygon: 'Polygon',
  orientedBox: 'Oriented box',
  mask: 'Mask',
  keypoints: 'Keypoints',
};

export const formatGateText = (kind: GeometryKind, format: string) =>
  `${kKindWords[kind]} can't be written to ${formatLabel(format)} on export — convert them first, or export to another format.`;

export const kTexts = {
  pickClassKeypoints: 'Pick a class in the class palette before placing keypoints.',
  noPoseSchema: 'This project has no pose schema, so there is no skeleton to place.',
  skeletonPlaced: 'Every point on this skeleton is placed. Press Escape to deselect, then click to start another.',
  outlineTracingMove: "This mask's outline is still being traced — try the move again shortly.",
  outlineTracingErase: "This mask's outline is still being traced — try the erase again shortly.",
  noMaskUnderEraser: 'No mask under the eraser. Move over a mask, or select one first.',
  pickClassPaint: 'Pick a class in the class palette before painting.',
  strokeOnNodata:
    'That stroke landed entirely on nodata, so nothing was painted. Turn off auto-clean in Settings to paint over it anyway.',
  strokeOutside: 'That stroke fell outside the image, so nothing was painted.',
  eraserBlank: 'The eraser passed over blank pixels in that mask, so nothing changed.',
  maskEmpty: 'That mask is now empty. Paint into it again, or delete the annotation if you are done with it.',
  polygonMinVertices: 'A polygon needs at least three vertices',
  convertedToMask: 'Shape converted to an editable mask · Undo restores the original geometry',
  decodeFailed: 'Could not decode this image.',
  assignClass: 'Assign class…',
  noMatchingClass: 'No matching class',
  deleteButton: 'Delete (Del)',
  convertMenu: 'Convert…',
  convertToMaskToPaint: 'Convert to mask to paint',
  cleanBlack: 'Clean black',
  noAnnotations: 'No annotations on this image yet.',
  pickingNodata: 'Click the image to take its nodata colour · Esc cancels',
};

export const nodataColorUpdated = (color: string) => `Nodata colour updated to ${color}`;

export const kStrokePaintedNothingCode = 'annotations.stroke_painted_nothing';

export function partialFailureText(verb: 'delete' | 'reclassify', failed: number, total: number, message: string): string {
  return failed === total
    ? `Could not ${verb} any of the ${total} annotations. ${message}`
    : `Could not ${verb} ${failed} of ${total} annotations; the rest went through. ${message}`;
}
