// How the workspace actions make the editor read its image's annotations again. The editor
// registers its reload while it is mounted; without one the shell's canvas counter moves.
import type { ShellApi } from '../../shell/shell-context';

let editorReload: (() => void) | null = null;

/** The editor's own reload; answers the function that removes it. */
export function registerEditorReload(reload: () => void): () => void {
  editorReload = reload;
  return () => {
    if (editorReload === reload) editorReload = null;
  };
}

export function reloadEditor(shell: ShellApi): void {
  if (editorReload) editorReload();
  else shell.raise('canvas');
}
