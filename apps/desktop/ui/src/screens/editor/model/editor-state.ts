// What the editor holds for the current image, and which tools a project allows.
import type { Annotation, ImageRecord, ImageView, ProjectSummary } from '../../../bridge/types';
import type { Tool } from '../../../state/preferences';
import type { ChannelState } from '../channels';
import type { Bounds } from './geometry';
import { kNoPoseSchemaTool, kSmartLoading, kSmartNeedsModel } from './texts';

export type BrushOutput = 'mask' | 'polygon' | 'box' | 'orientedBox';
export type ConversionTarget = 'box' | 'obb' | 'mask' | { polygon: { tolerance: number } };
export type ConvertKind = 'box' | 'polygon' | 'orientedBox' | 'mask';

export interface EditorBinding {
  project: ProjectSummary;
  imageId: string;
  brushOutput: BrushOutput;
  tolerance: number;
  nodataColor: string | null;
  nodataTolerance: number;
  /** Annotations to select once the image's list arrives. */
  initialSelection: readonly string[];
}

export interface Notice {
  text: string;
  code: string | null;
  tone: 'error' | 'notice';
}

export interface EditorState {
  imageId: string | null;
  status: 'idle' | 'loading' | 'ready' | 'error';
  error: string | null;
  view: ImageView | null;
  record: ImageRecord | null;
  annotations: readonly Annotation[];
  /** Rises whenever what the shape layer draws changes (shapes, outlines, selection). */
  layerVersion: number;
  selection: readonly string[];
  selectedVertex: { annotationId: string; ring: number; index: number } | null;
  tool: Tool;
  activeClassId: number | null;
  radius: number;
  erase: boolean;
  autoClean: boolean;
  notice: Notice | null;
  /** The new shape's bounds in image pixels, which the popover sits beside. */
  popover: { annotationId: string; bounds: Bounds } | null;
  channels: ChannelState;
}

export interface EditorHooks {
  /** The annotation count and the selection, for the rest of the view. */
  onCount?: (count: number | null) => void;
  onSelection?: (ids: readonly string[]) => void;
}

const kToolsNeedingNothing: readonly Tool[] = ['select', 'pan', 'box', 'obb', 'polygon', 'brush'];

/** Why the segmentation model cannot serve Smart select now, or null when it can. */
export function smartGateOf(model: { loading: boolean; ready: boolean }): string | null {
  if (model.loading) return kSmartLoading;
  return model.ready ? null : kSmartNeedsModel;
}

/** `smartGate` is what `smartGateOf` says of the model; without it the tool is closed. */
export function toolGate(tool: Tool, project: ProjectSummary | null, smartGate: string | null = kSmartNeedsModel): string | null {
  if (kToolsNeedingNothing.includes(tool)) return null;
  if (tool === 'keypoints') return project?.poseSchema ? null : kNoPoseSchemaTool;
  return smartGate;
}
