// What a tool makes, and the export-format note that goes with it.
import type { GeometryKind, ProjectSummary } from '../../bridge/types';
import type { Tool } from '../../state/preferences';
import { formatCarries } from './model/geometry';
import type { BrushOutput } from './model/editor-state';
import { formatGateText } from './model/texts';

export function kindOfTool(tool: Tool, brushOutput: BrushOutput): GeometryKind | null {
  switch (tool) {
    case 'box':
      return 'box';
    case 'obb':
      return 'orientedBox';
    case 'polygon':
    case 'smart':
      return 'polygon';
    case 'brush':
      return brushOutput;
    case 'keypoints':
      return 'keypoints';
    default:
      return null;
  }
}

/** The format text for a kind the project's format cannot hold, else null. */
export function formatNote(kind: GeometryKind | null, project: ProjectSummary | null): string | null {
  if (!kind || !project || formatCarries(project.format, kind)) return null;
  return formatGateText(kind, project.format);
}
