import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ProjectSummary } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { setKeyValueStore } from '../../state/storage';
import { AnnotationsTab } from './AnnotationsTab';
import { EditorCanvas } from './EditorCanvas';
import { annotation, box, fakeNative, kImage, opsOf, project, type FakeNative } from './model/fake-native';
import { editorStore } from './model/store';
import { kNoPoseSchemaTool, kSmartNeedsModel } from './model/texts';
import { kDefaultStatus } from '../smart-select/status';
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

function fakeShell(summary: ProjectSummary): ShellApi {
  return {
    project: summary,
    state: { currentImageId: kImage, annotationSelection: [], counters: { data: 0, sync: 0, canvas: 0, reachability: 0 } },
    settings: { project: {}, app: {}, updateProject: () => {}, updateApp: () => {} },
    smartSelect: { status: kDefaultStatus, loading: false, error: null, refresh: () => {} },
    setAnnotationCount: () => {},
    setAnnotationSelection: (ids: string[]) => (selectionSeen = ids),
  } as unknown as ShellApi;
}

async function mount(summary: ProjectSummary, initial = [annotation(box(10, 10, 40, 30))]) {
  native = fakeNative(initial);
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() =>
    render(
      <ShellContext.Provider value={fakeShell(summary)}>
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
    expect($('tool-polygon')!.title).toBe("Polygons can't be written to yolo detection on export — convert them first, or export to another format.");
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
    expect(entries[0]!.title).toBe("Polygons can't be written to yolo detection on export — convert them first, or export to another format.");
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
