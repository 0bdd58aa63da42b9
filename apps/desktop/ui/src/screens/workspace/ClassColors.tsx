// "Class colors" in the project tab of the settings: one row per class, saved with the project.
import { useEffect, useRef, useState } from 'preact/hooks';
import { projectClassColorSet } from '../../bridge/commands/workspace';
import { errorMessage } from '../../bridge/ipc';
import type { ClassSummary } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { TextInput } from '../../ui';

export const kClassColorsNote = 'Applied to annotations and saved with this project. Hex values save on Enter or when you leave the field.';
export const kNoClasses = 'This project has no classes.';
export const kColorFormatMessage = 'Use a color in #RRGGBB format.';
export const colorSaveFailed = (message: string) => `Color wasn't saved: ${message}. Press Enter to retry.`;

/** The value to send: trimmed and upper-cased "#RRGGBB", or null when it is not one. */
export function colorToSend(text: string): string | null {
  const value = text.trim().toUpperCase();
  return /^#[0-9A-F]{6}$/.test(value) ? value : null;
}

function ClassColorRow({ def, save }: { def: ClassSummary; save: (color: string) => Promise<void> }) {
  const [text, setText] = useState(def.color);
  const [note, setNote] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  useEffect(() => setText(def.color), [def.color]);

  const submit = async (raw: string) => {
    if (savingRef.current) return;
    const value = colorToSend(raw);
    if (value === null) {
      setNote(kColorFormatMessage);
      return;
    }
    if (value === def.color.toUpperCase()) {
      setNote(null);
      return;
    }
    savingRef.current = true;
    setSaving(true);
    setNote(null);
    try {
      await save(value);
      setText(value);
    } catch (failure) {
      setNote(colorSaveFailed(errorMessage(failure)));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const pickerValue = colorToSend(def.color)?.toLowerCase() ?? '#000000';
  return (
    <div class="settings-row ws-class-color" data-testid="class-color-row" data-class-id={def.id}>
      <div class="settings-row-label">
        <label htmlFor={`class-color-${def.id}`}>{def.name}</label>
        <p class="settings-row-hint">{`Class ${def.id}`}</p>
      </div>
      <div class="settings-row-control">
        <input
          type="color"
          class="ws-color-picker"
          aria-label={`Color of ${def.name}`}
          value={pickerValue}
          disabled={saving}
          onChange={(event) => void submit((event.target as HTMLInputElement).value)}
        />
        <TextInput
          id={`class-color-${def.id}`}
          value={text}
          disabled={saving}
          spellcheck={false}
          onInput={(event) => setText((event.target as HTMLInputElement).value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              void submit((event.target as HTMLInputElement).value);
            } else if (event.key === 'Escape') {
              setText(def.color);
              setNote(null);
            }
          }}
          onBlur={(event) => void submit((event.target as HTMLInputElement).value)}
        />
        {saving ? <span class="ws-muted">Saving…</span> : null}
      </div>
      {note ? (
        <p class="ws-class-color-note" role="alert">
          {note}
        </p>
      ) : null}
    </div>
  );
}

export function ClassColors() {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  const project = shell.project;
  if (!project) return null;
  const projectId = project.projectId;
  const save = async (def: ClassSummary, color: string) => {
    const answer = await projectClassColorSet(projectId, def.id, color);
    const open = ref.current.project;
    if (!open || open.projectId !== projectId) return;
    ref.current.replaceProject({ ...open, classes: open.classes.map((c) => (c.id === answer.id ? answer : c)) });
  };
  return (
    <div class="ws-class-colors">
      <p class="settings-section-note">{kClassColorsNote}</p>
      {project.classes.length === 0 ? (
        <p class="settings-empty">{kNoClasses}</p>
      ) : (
        project.classes.map((def) => <ClassColorRow key={def.id} def={def} save={(color) => save(def, color)} />)
      )}
    </div>
  );
}
