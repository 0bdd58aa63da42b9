// The dataset panel's class list: each class of the project in its list order, with its colour and
// its annotation count. Choosing one makes it the class that new shapes get.
import type { ClassSummary, ProjectStats } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { ColorSwatch, cx } from '../../ui';
import { kFallbackClassColor } from './model/texts';
import { editorStore } from './model/store';
import { useEditorState } from './use-editor';

export const kNoClassesText = 'No classes yet. Add them in project settings.';

export interface ClassRow {
  id: number;
  name: string;
  color: string;
  /** Null until the statistics are known. */
  count: number | null;
  /** The digit that picks it (1 to 9), or null past the ninth. */
  key: string | null;
}

export function classRows(classes: readonly ClassSummary[], stats: ProjectStats | null): ClassRow[] {
  const counts = new Map(stats?.countsByClass.map((row) => [row.classId, row.annotationCount]) ?? []);
  return classes.map((c, index) => ({
    id: c.id,
    name: c.name,
    color: c.color || kFallbackClassColor,
    count: stats ? (counts.get(c.id) ?? 0) : null,
    key: index < 9 ? String(index + 1) : null,
  }));
}

export function ClassList() {
  const shell = useShell();
  const editor = useEditorState();
  const classes = shell.project?.classes ?? [];
  if (classes.length === 0) {
    return (
      <p class="kvo-class-list-empty" data-testid="class-list">
        {kNoClassesText}
      </p>
    );
  }
  const active = editor.activeClassId ?? classes[0]?.id ?? null;
  return (
    <ul class="kvo-class-list" aria-label="Classes" data-testid="class-list">
      {classRows(classes, shell.data.stats.value).map((row) => (
        <li key={row.id}>
          <button
            type="button"
            class={cx('kvo-class-row', row.id === active && 'is-active')}
            aria-pressed={row.id === active ? 'true' : 'false'}
            title={row.key ? `${row.name} · key ${row.key}` : row.name}
            data-class-id={row.id}
            onClick={() => editorStore.setActiveClass(row.id, false)}
          >
            <ColorSwatch color={row.color} />
            <span class="kvo-class-row-name">{row.name}</span>
            {row.count === null ? null : (
              <span class="kvo-class-row-count">
                {row.count.toLocaleString()}
                <span class="kvo-visually-hidden">{row.count === 1 ? ' annotation' : ' annotations'}</span>
              </span>
            )}
          </button>
        </li>
      ))}
    </ul>
  );
}
