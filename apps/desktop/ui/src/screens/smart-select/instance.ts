// The editor's one Smart select tool.
import { editorStore } from '../editor/model/store';
import { SmartTool } from './smart-tool';

export const smartTool = new SmartTool(editorStore);
