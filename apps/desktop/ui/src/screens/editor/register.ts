// The editor workspace fills the annotate view's mount points.
import { mounts } from '../../shell/mounts';
import { AnnotationsTab } from './AnnotationsTab';
import { ClassList } from './ClassList';
import { EditorCanvas } from './EditorCanvas';
import { ToolOptions } from './ToolOptions';
import { ToolRail } from './ToolRail';
import './editor.css';

mounts.toolRail = ToolRail;
mounts.editorTopStrip = ToolOptions;
mounts.editorCanvas = EditorCanvas;
mounts.inspectorAnnotations = AnnotationsTab;
mounts.classList = ClassList;
