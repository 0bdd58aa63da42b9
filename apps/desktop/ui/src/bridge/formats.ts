// The dataset formats, one row each, from the native format catalogue. A native test holds
// formats.json equal to it, so every list of formats in the window reads this table.
import kRows from './formats.json';
import type { GeometryKind } from './types';

export type FormatFamily = 'yolo' | 'coco';
export type FormatCapability = 'box' | 'polygon' | 'obb' | 'keypoints';

export interface FormatRow {
  /** "yolo_detection": project files, commands and settings. */
  id: string;
  /** "YOLO detection". */
  label: string;
  /** "COCO polygon" where the label is long: the settings list. */
  shortLabel: string;
  /** One sentence for the export dialog. */
  description: string;
  /** "yoloDetection": the format of a layout detection's candidate. */
  detected: string;
  family: FormatFamily;
  /** The one geometry kind the format carries. */
  capability: FormatCapability;
}

export const kFormats: readonly FormatRow[] = kRows as FormatRow[];

const kById = new Map(kFormats.map((f) => [f.id, f]));
const kByDetected = new Map(kFormats.map((f) => [f.detected, f]));

export const formatRow = (id: string): FormatRow | undefined => kById.get(id);

/** A format's label; an id outside the catalogue as it is. */
export const formatLabel = (id: string) => formatRow(id)?.label ?? id;

/** A detection candidate's format (lower camel case) as a format id; any other text unchanged. */
export const detectedFormatId = (detected: string) => kByDetected.get(detected)?.id ?? detected;

/**
 * The geometry kinds the editor lets a format's project hold: its capability, and for the
 * polygon formats also masks, which a brush stroke paints before it becomes a polygon.
 */
export function formatKinds(capability: FormatCapability): readonly GeometryKind[] {
  switch (capability) {
    case 'box':
      return ['box'];
    case 'polygon':
      return ['polygon', 'mask'];
    case 'obb':
      return ['orientedBox'];
    case 'keypoints':
      return ['keypoints'];
  }
}
