// Screens follow the editor's state through this hook.
import { useEffect, useState } from 'preact/hooks';
import type { EditorState } from './model/editor-state';
import { editorStore } from './model/store';

export function useEditorState(): EditorState {
  const [state, setState] = useState(editorStore.getState());
  useEffect(() => {
    setState(editorStore.getState());
    return editorStore.subscribe(() => setState(editorStore.getState()));
  }, []);
  return state;
}
