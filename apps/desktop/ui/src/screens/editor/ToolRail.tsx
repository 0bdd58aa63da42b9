// The tool rail: one button per tool in rail order, gated tools disabled with their reason.
import { kTools } from '../../state/preferences';
import { useShell } from '../../shell/shell-context';
import { formatNote, kindOfTool } from './gates';
import { editorStore } from './model/store';
import { chooseSmartTool, smartNeedsModel } from './smart-choice';
import { kToolHints, kToolKeys, kToolLabels } from './model/texts';
import { useEditorShell } from './use-editor-shell';
import { useEditorState } from './use-editor';

export function ToolRail() {
  const shell = useShell();
  useEditorShell(shell);
  const state = useEditorState();
  const { project } = shell;
  return (
    <nav class="kvo-tool-rail" aria-label="Tools" data-testid="tool-rail">
      {kTools.map((tool) => {
        const gate = editorStore.gateOf(tool);
        const note = formatNote(kindOfTool(tool, editorStore.brushOutput), project);
        const hint = gate ?? note ?? `${kToolLabels[tool]} (${kToolKeys[tool]}) — ${kToolHints[tool]}`;
        // Without a model Smart select still answers a click, to say where one is set up.
        const explains = tool === 'smart' && smartNeedsModel();
        return (
          <button
            key={tool}
            type="button"
            class="kvo-tool-button"
            data-testid={`tool-${tool}`}
            aria-pressed={state.tool === tool ? 'true' : 'false'}
            disabled={!!gate && !explains}
            aria-disabled={explains ? 'true' : undefined}
            title={hint}
            onClick={() => (tool === 'smart' ? chooseSmartTool(shell) : editorStore.setTool(tool))}
          >
            <span class="kvo-tool-label">{kToolLabels[tool]}</span>
            <kbd>{kToolKeys[tool]}</kbd>
            {note && !gate ? <span class="kvo-tool-note" aria-hidden="true" /> : null}
          </button>
        );
      })}
    </nav>
  );
}
