// While the annotate view shows, the editor's actions answer the shortcut dispatcher and the
// editor reports its annotation count and selection to the shell.
import { useEffect, useRef } from 'preact/hooks';
import type { ShellApi } from '../../shell/shell-context';
import { smartTool } from '../smart-select/instance';
import { isReady } from '../../stores/smart-select';
import { kEditorState, registerShortcutActions, type ShortcutAction } from '../shortcuts/dispatcher';
import { smartGateOf } from './model/editor-state';
import { editorStore } from './model/store';
import { chooseSmartTool } from './smart-choice';

export function editorShortcutActions(): Record<string, ShortcutAction> {
  const s = editorStore;
  const tool = (name: Parameters<typeof s.setTool>[0]) => () => s.setTool(name);
  return {
    'tool.select': tool('select'),
    'tool.pan': tool('pan'),
    'tool.box': tool('box'),
    'tool.obb': tool('obb'),
    'tool.polygon': tool('polygon'),
    'tool.brush': tool('brush'),
    'tool.keypoints': tool('keypoints'),
    'draw.toMask': () => s.toMask(),
    'draw.toBox': () => s.convertSelection('box'),
    'draw.toPolygon': () => s.convertSelection('polygon'),
    'draw.brushErase': () => s.toggleErase(),
    'draw.brushSmaller': () => s.stepRadius(-1),
    'draw.brushLarger': () => s.stepRadius(1),
    'draw.confirm': () => s.brush.confirm(),
    'draw.smartCycle': ({ reverse }) => smartTool.cycle(reverse ? -1 : 1),
    'draw.smartCommit': () => void smartTool.keep(),
    'select.class': ({ classIndex }) => classIndex !== undefined && s.selectClassAt(classIndex),
    'select.all': () => s.selectAll(),
    'select.delete': () => void s.deleteSelection(),
    'nav.fit': () => s.viewActions?.fit(),
    'nav.zoomIn': () => s.viewActions?.zoomIn(),
    'nav.zoomOut': () => s.viewActions?.zoomOut(),
    'channel.toggle': () => s.toggleChannelsPanel(),
    'channel.prev': () => s.stepChannel(-1),
    'channel.next': () => s.stepChannel(1),
    'channel.mode': () => s.cycleChannelMode(),
  };
}

function reportState(): void {
  const state = editorStore.getState();
  kEditorState.brushActive = state.tool === 'brush';
  kEditorState.smartAvailable = editorStore.gateOf('smart') === null;
  kEditorState.smartActive = kEditorState.smartAvailable && state.tool === 'smart';
  kEditorState.hasPoseSchema = !!editorStore.project?.poseSchema;
  kEditorState.hasAnnotations = state.annotations.length > 0;
}

export function useEditorShell(shell: ShellApi): void {
  const shellRef = useRef(shell);
  shellRef.current = shell;
  const project = shell.project;
  const model = shell.smartSelect;
  const smartGate = smartGateOf({ loading: model.loading, ready: isReady(model.status) });
  useEffect(() => {
    editorStore.setSmartGate(smartGate);
    reportState();
  }, [smartGate]);
  useEffect(() => {
    editorStore.setProject(project);
    reportState();
  }, [project]);
  useEffect(() => {
    editorStore.setHooks({
      onCount: (count) => shellRef.current.setAnnotationCount(count),
      onSelection: (ids) => shellRef.current.setAnnotationSelection([...ids]),
    });
    const unregister = registerShortcutActions({ ...editorShortcutActions(), 'tool.smart': () => chooseSmartTool(shellRef.current) });
    reportState();
    const unsubscribe = editorStore.subscribe(reportState);
    return () => {
      unregister();
      unsubscribe();
      editorStore.setHooks({});
      kEditorState.brushActive = false;
      kEditorState.smartActive = false;
      kEditorState.smartAvailable = false;
      kEditorState.hasAnnotations = false;
    };
  }, []);
}
