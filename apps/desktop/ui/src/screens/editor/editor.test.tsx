import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ProjectStats, ProjectSummary } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { setKeyValueStore } from '../../state/storage';
import { AnnotationsTab } from './AnnotationsTab';
import { ClassList, kNoClassesText } from './ClassList';
import { popoverPlace } from './ClassPopover';
import { EditorCanvas } from './EditorCanvas';
import { annotation, box, fakeNative, kImage, opsOf, project, type FakeNative } from './model/fake-native';
import { nullAreaPick } from './model/null-area-pick';
import { editorStore } from './model/store';
import { kNoPoseSchemaTool, kSmartNeedsModel } from './model/texts';
import { kDefaultStatus } from '../../stores/smart-select';
import { ToolOptions } from './ToolOptions';
import { ToolRail } from './ToolRail';
import { editorShortcutActions } from './use-editor-shell';

let host: HTMLElement;
let native: FakeNative;
let selectionSeen: string[];

const settle = async () => {
  for (let i = 0; i < 6; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
};
const $ = (testId: string) => host.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const $$ = (testId: string) => [...host.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`)];
const key = async (k: string, target: EventTarget = window) => {
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
  });
  await settle();
};

function fakeShell(summary: ProjectSummary, stats: ProjectStats | null): ShellApi {
  return {
    project: summary,
    data: { stats: { value: stats, error: null, loading: false } },
    state: { currentImageId: kImage, annotationSelection: [], counters: { data: 0, sync: 0, canvas: 0, reachability: 0 } },
    settings: { project: {}, app: {}, updateProject: () => {}, updateApp: () => {} },
    smartSelect: { status: kDefaultStatus, loading: false, error: null, refresh: () => {} },
    setAnnotationCount: () => {},
    setAnnotationSelection: (ids: string[]) => (selectionSeen = ids),
  } as unknown as ShellApi;
}

async function mount(summary: ProjectSummary, initial = [annotation(box(10, 10, 40, 30))], stats: ProjectStats | null = null) {
  native = fakeNative(initial);
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() =>
    render(
      <ShellContext.Provider value={fakeShell(summary, stats)}>
        <ClassList />
        <ToolRail />
        <ToolOptions />
        <EditorCanvas />
        <AnnotationsTab />
      </ShellContext.Provider>,
      host,
    ),
  );
  await settle();
  return initial;
}

beforeEach(() => {
  setKeyValueStore({ getItem: () => null, setItem: () => {} });
  selectionSeen = [];
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
  setKeyValueStore(undefined);
});

describe('the editor workspace', () => {
  it('gates keypoints and smart select, and notes the kinds the project format cannot hold', async () => {
    await mount(project({ format: 'yolo_detection' }));
    expect($('editor')!.dataset.status).toBe('ready');
    expect($('tool-keypoints')!.hasAttribute('disabled')).toBe(true);
    expect($('tool-keypoints')!.title).toBe(kNoPoseSchemaTool);
    expect($('tool-smart')!.title).toBe(kSmartNeedsModel);
    expect($('tool-polygon')!.hasAttribute('disabled')).toBe(false);
    expect($('tool-polygon')!.title).toBe("Polygons can't be written to YOLO detection on export — convert them first, or export to another format.");
    act(() => editorStore.setTool('polygon'));
    await settle();
    expect($('tool-format-note')!.textContent).toBe($('tool-polygon')!.title);
  });

  it('in a yolo_detection project disables "To polygon" with the format text and Shift+P sends nothing', async () => {
    const [a] = await mount(project({ format: 'yolo_detection' }));
    act(() => editorStore.select([a!.id]));
    await settle();
    expect(selectionSeen).toEqual([a!.id]);
    act(() => $('convert-menu-button')!.click());
    await settle();
    const entries = $$('convert-entry');
    expect(entries.map((e) => e.textContent)).toEqual(['To polygon', 'To oriented box', 'To editable mask']);
    expect(entries[0]!.hasAttribute('disabled')).toBe(true);
    expect(entries[0]!.title).toBe("Polygons can't be written to YOLO detection on export — convert them first, or export to another format.");
    editorShortcutActions()['draw.toPolygon']!({});
    await settle();
    expect(native.operations).toEqual([]);
  });

  it('lets the class popover pick from its filtered list by digit, and take the shape back with Escape', async () => {
    await mount(project(), []);
    await act(async () => {
      await editorStore.createFromDrag('box', { x: 5, y: 5 }, { x: 30, y: 30 });
    });
    await settle();
    const input = $('class-popover')!.querySelector('input')!;
    act(() => {
      input.value = 'ca';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await settle();
    expect($$('class-popover-option').map((o) => o.textContent)).toEqual(['1car', '2cat']);
    await key('2', input);
    const [created] = editorStore.getState().annotations;
    expect(opsOf(native, 'updateClass')).toEqual([{ type: 'updateClass', annotationId: created!.id, classId: 2 }]);
    expect($('class-popover')).toBeNull();

    await act(async () => {
      await editorStore.createFromDrag('box', { x: 50, y: 50 }, { x: 90, y: 90 });
    });
    await settle();
    await key('Escape', $('class-popover')!.querySelector('input')!);
    expect(opsOf(native, 'delete')).toHaveLength(1);
    expect(editorStore.getState().annotations.map((a) => a.id)).toEqual([created!.id]);
  });

  it('keeps the class when Enter is pressed in the popover without typing outside its filter, and picks the first from the filter', async () => {
    await mount(project(), []);
    await act(async () => {
      await editorStore.createFromDrag('box', { x: 5, y: 5 }, { x: 30, y: 30 });
    });
    await settle();
    await key('Enter', $$('class-popover-option')[1]!);
    expect(opsOf(native, 'updateClass')).toEqual([]);
    expect($('class-popover')).toBeNull();
    await act(async () => {
      await editorStore.createFromDrag('box', { x: 50, y: 50 }, { x: 90, y: 90 });
    });
    await settle();
    await key('Enter', $('class-popover')!.querySelector('input')!);
    expect(opsOf(native, 'updateClass')).toHaveLength(1);
    expect(opsOf(native, 'updateClass')[0]).toMatchObject({ classId: 0 });
  });

  it('draws a window of rows for ten thousand annotations', async () => {
    const many = Array.from({ length: 10000 }, (_, i) => annotation(box(i % 400, Math.floor(i / 400), 3, 3)));
    await mount(project(), many);
    expect($('annotation-list')!.dataset.count).toBe('10000');
    expect($$('annotation-row').length).toBeLessThan(60);
    act(() => $$('annotation-row')[3]!.click());
    await settle();
    expect(editorStore.getState().selection).toEqual([many[3]!.id]);
  });
});

describe('the dataset panel\'s class list', () => {
  const statsWith = (countsByClass: ProjectStats['countsByClass']) => ({ countsByClass }) as unknown as ProjectStats;
  const rows = () =>
    [...$('class-list')!.querySelectorAll<HTMLButtonElement>('button')].map((b) => ({
      name: b.querySelector('.kvo-class-row-name')!.textContent,
      count: b.querySelector('.kvo-class-row-count')?.firstChild?.textContent ?? null,
      pressed: b.getAttribute('aria-pressed'),
    }));
  const choose = async (name: string) => {
    act(() => [...$('class-list')!.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent!.startsWith(name))!.click());
    await settle();
  };

  it('lists the classes in list order with their counts, a class without a row counting 0', async () => {
    // The statistics order by count and leave out class 1: the list keeps the project's order.
    await mount(project(), [], statsWith([
      { classId: 2, className: 'cat', annotationCount: 1200 },
      { classId: 0, className: 'person', annotationCount: 3 },
    ]));
    expect(rows()).toEqual([
      { name: 'person', count: '3', pressed: 'true' },
      { name: 'car', count: '0', pressed: 'false' },
      { name: 'cat', count: (1200).toLocaleString(), pressed: 'false' },
    ]);
  });

  it('shows no counts before the statistics are known', async () => {
    await mount(project(), []);
    expect(rows().map((r) => r.count)).toEqual([null, null, null]);
  });

  it('says so for a project without classes', async () => {
    await mount(project({ classes: [] }), []);
    expect($('class-list')!.textContent).toBe(kNoClassesText);
  });

  it('makes the chosen class the one for new shapes without reclassifying the selection', async () => {
    const [selected] = await mount(project());
    act(() => editorStore.select([selected!.id]));
    await settle();
    await choose('cat');
    expect(rows().map((r) => r.pressed)).toEqual(['false', 'false', 'true']);
    expect($('editor-headsup')!.textContent).toMatch(/ · cat$/);
    expect(opsOf(native, 'updateClass')).toEqual([]);
    act(() => editorStore.select([]));
    await act(async () => {
      await editorStore.createFromDrag('box', { x: 50, y: 50 }, { x: 90, y: 90 });
    });
    await settle();
    expect(opsOf(native, 'create')[0]).toMatchObject({ classId: 2 });
  });

  it('follows the class picked with the digit keys', async () => {
    await mount(project(), []);
    editorShortcutActions()['select.class']!({ classIndex: 1 });
    await settle();
    expect(rows().map((r) => r.pressed)).toEqual(['false', 'true', 'false']);
  });
});

describe('picking the nodata colour', () => {
  it('marks the canvas while it waits; Escape ends it and reaches nothing else', async () => {
    const [a] = await mount(project());
    act(() => editorStore.setTool('select'));
    act(() => editorStore.select([a!.id]));
    const picked: string[] = [];
    act(() => nullAreaPick.start((color) => picked.push(color)));
    await settle();
    expect($('editor-canvas')!.dataset.picking).toBe('true');
    expect($('editor-headsup')!.textContent).toBe('Click the image to take its nodata colour · Esc cancels');
    // A click off the shape, which the select tool takes for clearing the selection, goes to the
    // pick instead (whose pixels cannot be read here, so it keeps waiting).
    const click = async () => {
      act(() => {
        const at = { bubbles: true, button: 0, clientX: 300, clientY: 250 };
        $('editor-canvas')!.dispatchEvent(new PointerEvent('pointerdown', at));
        $('editor-canvas')!.dispatchEvent(new PointerEvent('pointerup', at));
      });
      await settle();
    };
    await click();
    expect(nullAreaPick.active).toBe(true);
    expect(editorStore.getState().selection).toEqual([a!.id]);
    await key('Escape');
    expect(nullAreaPick.active).toBe(false);
    expect($('editor-canvas')!.dataset.picking).toBeUndefined();
    expect(editorStore.getState().selection).toEqual([a!.id]);
    expect(picked).toEqual([]);
    await click();
    expect(editorStore.getState().selection).toEqual([]);
  });

  it('ends when the editor goes away', async () => {
    await mount(project());
    act(() => nullAreaPick.start(() => {}));
    act(() => render(null, host));
    expect(nullAreaPick.active).toBe(false);
  });
});

describe('the class popover\'s place', () => {
  const popover = { width: 220, height: 300 };
  const area = { width: 800, height: 600 };
  const overlaps = (shape: { minX: number; minY: number; maxX: number; maxY: number }, at: { left: number; top: number }) =>
    at.left < shape.maxX && at.left + popover.width > shape.minX && at.top < shape.maxY && at.top + popover.height > shape.minY;
  const cases = [
    // Room on the right: top-aligned there.
    { what: 'right', shape: { minX: 100, minY: 50, maxX: 300, maxY: 150 }, at: { left: 308, top: 50 } },
    // The right edge: the last place taken, then the first refused.
    { what: 'right, last fit', shape: { minX: 100, minY: 50, maxX: 568, maxY: 150 }, at: { left: 576, top: 50 } },
    { what: 'left', shape: { minX: 300, minY: 50, maxX: 569, maxY: 150 }, at: { left: 72, top: 50 } },
    // Low on the canvas: kept inside the bottom edge.
    { what: 'right, clamped up', shape: { minX: 100, minY: 500, maxX: 300, maxY: 560 }, at: { left: 308, top: 296 } },
    // Wide shapes: above, else below, left-aligned.
    { what: 'above', shape: { minX: 100, minY: 350, maxX: 700, maxY: 400 }, at: { left: 100, top: 42 } },
    { what: 'below', shape: { minX: 100, minY: 40, maxX: 700, maxY: 200 }, at: { left: 100, top: 208 } },
    { what: 'above, clamped to the right edge', shape: { minX: 10, minY: 350, maxX: 790, maxY: 400 }, at: { left: 10, top: 42 } },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const at = popoverPlace(c.shape, popover, area);
      expect(at).toEqual(c.at);
      expect(overlaps(c.shape, at)).toBe(false);
    });
  }

  it('falls back to the top-left corner, inside the area, when the shape leaves no room', () => {
    expect(popoverPlace({ minX: -50, minY: -20, maxX: 900, maxY: 700 }, popover, area)).toEqual({ left: 4, top: 4 });
  });
});
