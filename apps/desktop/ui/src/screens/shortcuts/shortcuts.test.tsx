import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { shortcutFor, type KeyContext, type KeyPress } from './dispatcher';
import { kShortcuts, searchShortcuts, shortcutHint, isMacPlatform } from '../../ui/shortcuts';
import { ShortcutsDialog } from './ShortcutsDialog';

const context: KeyContext = {
  view: 'annotate',
  brushActive: false,
  smartActive: false,
  format: 'yolo_detection',
  hasPoseSchema: false,
  hasAnnotations: true,
};
const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, metaKey: false, shiftKey: false, target: null, ...extra });
const input = (type: string) => Object.assign(document.createElement('input'), { type });

describe('key dispatcher', () => {
  const cases: [string, KeyPress, Partial<KeyContext>, string | null][] = [
    ['Ctrl+Shift+S commits', press('S', { ctrlKey: true, shiftKey: true }), {}, 'project.commit'],
    ['Cmd+S commits', press('s', { metaKey: true }), {}, 'project.commit'],
    ['Ctrl+E does nothing', press('e', { ctrlKey: true }), {}, null],
    ['Ctrl+Z undoes on the dashboard', press('z', { ctrlKey: true }), { view: 'dashboard' }, 'select.undo'],
    ['Ctrl+Shift+Z redoes', press('Z', { ctrlKey: true, shiftKey: true }), {}, 'select.redo'],
    ['Ctrl+K opens the reference', press('k', { ctrlKey: true }), {}, 'panel.shortcuts'],
    ['Ctrl+A without annotations does nothing', press('a', { ctrlKey: true }), { hasAnnotations: false }, null],
    ['E approves without the brush', press('e'), {}, 'review.approved'],
    ['E erases with the brush', press('E'), { brushActive: true }, 'draw.brushErase'],
    ['Shift+E sends back', press('E', { shiftKey: true }), {}, 'review.needsChanges'],
    ['letters do nothing on the dashboard', press('q'), { view: 'dashboard' }, null],
    ['digits do nothing on the dashboard', press('3'), { view: 'dashboard' }, null],
    ['q in a text field changes nothing', press('q', { target: input('text') }), {}, null],
    ['q on a checkbox still marks', press('q', { target: input('checkbox') }), {}, 'review.unreviewed'],
    ['K without a pose schema does nothing', press('k'), {}, null],
    ['K with a pose schema', press('k'), { hasPoseSchema: true, format: 'yolo_pose' }, 'tool.keypoints'],
    ['M in a detection project does nothing', press('m'), {}, null],
    ['M in a segmentation project', press('m'), { format: 'coco_polygon' }, 'draw.toMask'],
    ['Shift+B makes a box in a detection project', press('B', { shiftKey: true }), {}, 'draw.toBox'],
    ['ArrowRight steps on', press('ArrowRight'), {}, 'nav.nextImage'],
    ['Home jumps to the first', press('Home'), {}, 'nav.firstImage'],
    ['Tab without smart select is left alone', press('Tab'), {}, null],
    // The editor says why when no model is ready.
    ['S chooses smart select', press('s'), {}, 'tool.smart'],
  ];
  it.each(cases)('%s', (_name, key, extra, id) => expect(shortcutFor(key, { ...context, ...extra })?.id ?? null).toBe(id));

  it('picks classes by position', () => {
    expect(shortcutFor(press('3'), context)).toEqual({ id: 'select.class', classIndex: 2 });
  });
});

describe('shortcut reference', () => {
  it('holds each id once', () => {
    expect(new Set(kShortcuts.map((e) => e.id)).size).toBe(kShortcuts.length);
  });

  it('finds the brush under Tools, Drawing and Review status only', () => {
    expect(searchShortcuts('  BRUSH ').map(([group]) => group)).toEqual(['Tools', 'Drawing', 'Review status']);
  });

  it('writes hints per platform', () => {
    expect(isMacPlatform('MacIntel Mozilla/5.0')).toBe(true);
    expect(isMacPlatform('Linux x86_64 Mozilla/5.0 (X11)')).toBe(false);
    expect(shortcutHint('mod+Shift+Z', true)).toBe('⇧⌘Z');
    expect(shortcutHint('mod+S', false)).toBe('Ctrl+S');
  });
});

describe('shortcuts window', () => {
  let host: HTMLElement;
  afterEach(() => {
    render(null, host);
    host.remove();
  });

  it('searches, says when nothing matches and closes from the backdrop', async () => {
    host = document.createElement('div');
    document.body.append(host);
    let closed = 0;
    act(() => render(<ShortcutsDialog onClose={() => (closed += 1)} />, host));
    const search = host.querySelector<HTMLInputElement>('input[aria-label="Search shortcuts"]')!;
    expect(document.activeElement).toBe(search);
    await act(() => {
      search.value = 'zzz';
      search.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(host.textContent).toContain('No shortcut matches “zzz”.');
    await act(() => host.querySelector<HTMLElement>('[data-testid="shortcuts-backdrop"]')!.click());
    expect(closed).toBe(1);
  });
});
