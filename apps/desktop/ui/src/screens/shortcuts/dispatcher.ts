// The one window-wide key dispatcher of an open project: a key press becomes an entry of the
// shortcut reference, which the registered actions carry out.
import { useEffect, useRef } from 'preact/hooks';
import { formatKinds, formatRow } from '../../bridge/formats';
import type { GeometryKind } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';

export interface KeyContext {
  view: 'dashboard' | 'annotate';
  brushActive: boolean;
  smartActive: boolean;
  /** The project's source format id. */
  format: string;
  hasPoseSchema: boolean;
  hasAnnotations: boolean;
}

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey?: boolean;
  target: EventTarget | null;
}

const kNonTextInputs = new Set(['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'color']);

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  return target instanceof HTMLInputElement && !kNonTextInputs.has(target.type.toLowerCase());
}

// A format outside the catalogue carries nothing a conversion key could make.
const carries = (format: string, kind: GeometryKind) => {
  const row = formatRow(format);
  return row ? formatKinds(row.capability).includes(kind) : false;
};

const kToolKeys: Record<string, string> = {
  v: 'tool.select',
  h: 'tool.pan',
  r: 'tool.box',
  p: 'tool.polygon',
  o: 'tool.obb',
  b: 'tool.brush',
  k: 'tool.keypoints',
  s: 'tool.smart',
};

const kPlainKeys: Record<string, string> = {
  c: 'channel.toggle',
  ',': 'channel.prev',
  '.': 'channel.next',
  '[': 'draw.brushSmaller',
  ']': 'draw.brushLarger',
  '0': 'nav.fit',
  '+': 'nav.zoomIn',
  '=': 'nav.zoomIn',
  '-': 'nav.zoomOut',
  a: 'nav.prevImage',
  arrowleft: 'nav.prevImage',
  d: 'nav.nextImage',
  arrowright: 'nav.nextImage',
  home: 'nav.firstImage',
  end: 'nav.lastImage',
  delete: 'select.delete',
  backspace: 'select.delete',
  q: 'review.unreviewed',
  w: 'review.inReview',
  f: 'panel.filmstrip',
  i: 'panel.issues',
};

/** What a key press does: the reference entry (and a class position for 1–9), or null. */
export function shortcutFor(press: KeyPress, context: KeyContext): { id: string; classIndex?: number; reverse?: boolean } | null {
  if (isEditableTarget(press.target)) return null;
  const key = press.key.toLowerCase();
  if (press.ctrlKey || press.metaKey) {
    if (key === 'a') return context.hasAnnotations ? { id: 'select.all' } : null;
    if (key === 'z') return { id: press.shiftKey ? 'select.redo' : 'select.undo' };
    if (key === 's') return { id: 'project.commit' };
    if (key === 'e' && press.shiftKey) return { id: 'project.export' };
    if (key === 'v' && press.shiftKey) return { id: 'project.validate' };
    if (key === 'k') return { id: 'panel.shortcuts' };
    return null;
  }
  if (context.view !== 'annotate') return null;
  if (press.shiftKey) {
    if (key === 'b') return carries(context.format, 'box') ? { id: 'draw.toBox' } : null;
    if (key === 'p') return carries(context.format, 'polygon') ? { id: 'draw.toPolygon' } : null;
    if (key === 'e') return { id: 'review.needsChanges' };
    if (key === 'c') return { id: 'channel.mode' };
  }
  if (key === 'tab') return context.smartActive ? { id: 'draw.smartCycle', reverse: press.shiftKey } : null;
  if (key === 'enter') {
    if (context.brushActive) return { id: 'draw.confirm' };
    return context.smartActive ? { id: 'draw.smartCommit' } : null;
  }
  if (key === 'e') return { id: context.brushActive ? 'draw.brushErase' : 'review.approved' };
  if (key === 'm') return carries(context.format, 'mask') ? { id: 'draw.toMask' } : null;
  const tool = kToolKeys[key];
  if (tool) {
    if (tool === 'tool.keypoints' && !context.hasPoseSchema) return null;
    return { id: tool };
  }
  if (/^[1-9]$/.test(key)) return { id: 'select.class', classIndex: Number(key) - 1 };
  const plain = kPlainKeys[key];
  return plain ? { id: plain } : null;
}

export type ShortcutAction = (detail: { classIndex?: number; reverse?: boolean }) => void;

/** The actions of screens that are mounted; a screen registers its own and removes them when it goes. */
const kActions = new Map<string, ShortcutAction>();

export function registerShortcutActions(actions: Record<string, ShortcutAction>): () => void {
  for (const [id, action] of Object.entries(actions)) kActions.set(id, action);
  return () => {
    for (const [id, action] of Object.entries(actions)) if (kActions.get(id) === action) kActions.delete(id);
  };
}

/** The editor states the dispatcher needs; the editor reports them once it exists. */
export const kEditorState = { brushActive: false, smartActive: false, hasPoseSchema: false, smartAvailable: false, hasAnnotations: false };

export function useShortcuts(shell: ShellApi): void {
  const shellRef = useRef(shell);
  shellRef.current = shell;
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const current = shellRef.current;
      const found = shortcutFor(event, {
        ...kEditorState,
        view: current.state.view,
        format: current.project?.format ?? '',
      });
      if (!found) return;
      const shellActions: Record<string, () => void> = {
        'panel.shortcuts': () => current.openDialog('shortcuts'),
        'project.export': () => current.openDialog('export'),
        'project.validate': () => current.openDialog('validation'),
        'panel.filmstrip': () => current.setFilmstripShown('toggle'),
        'panel.issues': () => current.setInspector('toggle'),
      };
      const action = kActions.get(found.id);
      const run = action ? () => action(found) : shellActions[found.id];
      const ownsDefault = event.ctrlKey || event.metaKey || ['tab', 'enter', 'arrowleft', 'arrowright', 'home', 'end'].includes(event.key.toLowerCase());
      if (ownsDefault) event.preventDefault();
      run?.();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
}
