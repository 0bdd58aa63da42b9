// The tool options bar above the canvas: the tool's hint and format note, the active class, the
// brush settings, and the actions on the selection.
import type { ProjectSettings } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { ChannelsPanel } from './ChannelsPanel';
import { ConvertMenu } from './ConvertMenu';
import { brushOutputOf } from './EditorCanvas';
import { channelCount } from './channels';
import { formatNote, kindOfTool } from './gates';
import { formatCarries } from './model/geometry';
import { kMaxBrushRadius, kMinBrushRadius } from './model/brush';
import type { BrushOutput } from './model/editor-state';
import { editorStore } from './model/store';
import { brushConvertHint, formatGateText, kTexts, kToolHints } from './model/texts';
import { useEditorState } from './use-editor';
import { SmartOptions, SmartStatusLine } from '../smart-select/SmartOptions';

const kOutputs: { value: BrushOutput; label: string; kind: 'mask' | 'polygon' | 'box' | 'orientedBox' }[] = [
  { value: 'mask', label: 'Mask', kind: 'mask' },
  { value: 'polygon', label: 'Polygon', kind: 'polygon' },
  { value: 'box', label: 'Box', kind: 'box' },
  { value: 'orientedBox', label: 'Oriented box', kind: 'orientedBox' },
];

export function ToolOptions() {
  const shell = useShell();
  const state = useEditorState();
  const { project } = shell;
  const output = brushOutputOf(shell.settings.project, shell.settings.app);
  const hint = state.tool === 'brush' && output !== 'mask' ? brushConvertHint(output) : kToolHints[state.tool];
  const note = formatNote(kindOfTool(state.tool, output), project);
  const selected = state.selection.length === 1 ? editorStore.annotation(state.selection[0]!) : undefined;
  const classes = project?.classes ?? [];
  return (
    <div class="kvo-tool-options" data-testid="tool-options">
      <div class="kvo-tool-options-text">
        <span class="kvo-tool-hint" data-testid="tool-hint" title={hint}>
          {hint}
        </span>
        {note ? (
          <span class="kvo-tool-format-note" data-testid="tool-format-note">
            {note}
          </span>
        ) : null}
        {state.tool === 'smart' ? <SmartStatusLine /> : null}
      </div>
      <div class="kvo-tool-options-controls">
        {classes.length > 0 ? (
          <label class="kvo-tool-field">
            <span>Class</span>
            <select
              class="kvo-input kvo-input-sm"
              data-testid="active-class"
              value={state.activeClassId ?? ''}
              onChange={(e) => editorStore.setActiveClass(Number(e.currentTarget.value))}
            >
              {classes.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        {state.tool === 'brush' ? (
          <>
            <label class="kvo-tool-field">
              <span>Radius</span>
              <input
                class="kvo-input kvo-input-sm"
                type="number"
                min={kMinBrushRadius}
                max={kMaxBrushRadius}
                value={state.radius}
                data-testid="brush-radius"
                onChange={(e) => editorStore.setRadius(Number(e.currentTarget.value))}
              />
            </label>
            <label class="kvo-tool-check">
              <input type="checkbox" checked={state.erase} onChange={() => editorStore.toggleErase()} />
              <span>Erase (E)</span>
            </label>
            <label class="kvo-tool-check">
              <input type="checkbox" checked={state.autoClean} onChange={(e) => editorStore.setAutoClean(e.currentTarget.checked)} />
              <span>Auto-clean</span>
            </label>
            <label class="kvo-tool-field">
              <span>Output</span>
              <select
                class="kvo-input kvo-input-sm"
                value={output}
                data-testid="brush-output"
                onChange={(e) => shell.settings.updateProject({ brushOutput: e.currentTarget.value } as ProjectSettings)}
              >
                {kOutputs.map((o) => {
                  const carried = !project || formatCarries(project.format, o.kind);
                  return (
                    <option key={o.value} value={o.value} disabled={!carried} title={carried ? undefined : formatGateText(o.kind, project.format)}>
                      {o.label}
                    </option>
                  );
                })}
              </select>
            </label>
            {selected && selected.geometry.type !== 'mask' && selected.geometry.type !== 'keypoints' ? (
              <button type="button" class="kvo-button kvo-button-secondary kvo-button-sm" onClick={() => editorStore.toMask()}>
                {kTexts.convertToMaskToPaint}
              </button>
            ) : null}
          </>
        ) : null}
        {state.tool === 'smart' ? <SmartOptions /> : null}
        {selected ? <ConvertMenu annotation={selected} project={project} /> : null}
        {selected?.geometry.type === 'polygon' ? (
          <button type="button" class="kvo-button kvo-button-quiet kvo-button-sm" onClick={() => editorStore.cleanSelectedPolygon()}>
            {kTexts.cleanBlack}
          </button>
        ) : null}
        {state.selection.length > 0 ? (
          <button
            type="button"
            class="kvo-button kvo-button-danger kvo-button-sm"
            data-testid="delete-selection"
            onClick={() => void editorStore.deleteSelection()}
          >
            {kTexts.deleteButton}
          </button>
        ) : null}
        {channelCount(state.view) > 0 ? (
          <button
            type="button"
            class="kvo-button kvo-button-quiet kvo-button-sm"
            aria-pressed={state.channels.panelOpen ? 'true' : 'false'}
            onClick={() => editorStore.toggleChannelsPanel()}
          >
            Channels (C)
          </button>
        ) : null}
      </div>
      {state.channels.panelOpen && channelCount(state.view) > 0 ? <ChannelsPanel /> : null}
    </div>
  );
}
