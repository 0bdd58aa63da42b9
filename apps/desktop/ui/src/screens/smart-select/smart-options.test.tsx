import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flush } from '../../bridge/fake-transport';
import type { SegmenterStatus } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ShellContext, useShell, type ShellApi } from '../../shell/shell-context';
import { kPreferencePrefix } from '../../state/preferences';
import { setKeyValueStore } from '../../state/storage';
import { EditorCanvas } from '../editor/EditorCanvas';
import { fakeNative, kImage, project } from '../editor/model/fake-native';
import { editorStore } from '../editor/model/store';
import { kSmartLoading, kSmartNeedsModel } from '../editor/model/texts';
import { ToolOptions } from '../editor/ToolOptions';
import { ToolRail } from '../editor/ToolRail';
import { kEditorState, useShortcuts } from '../shortcuts/dispatcher';
import { smartTool } from './instance';
import { kDefaultStatus, type SmartSelectModel } from '../../stores/smart-select';
import type { ToastAction } from '../../state/view-state';
import { takeRequestedTab } from '../settings/open-at';

let host: HTMLElement;
let storage: Map<string, string>;

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(() => flush());
};
const $ = (testId: string) => host.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const ready: SegmenterStatus = { ...kDefaultStatus, activeModelId: 'm', activeProvider: 'CPU', ready: true };

let toasts: { text: string; action?: ToastAction }[] = [];
let dialogs: string[] = [];

function shell(model: Partial<SmartSelectModel>): ShellApi {
  return {
    showToast: (text: string, action?: ToastAction) => toasts.push({ text, action }),
    openDialog: (name: string) => dialogs.push(name),
    project: project(),
    state: { view: 'annotate', currentImageId: kImage, annotationSelection: [], counters: { data: 0, sync: 0, canvas: 0, reachability: 0 } },
    settings: { project: {}, app: {}, updateProject: () => {}, updateApp: async () => true },
    smartSelect: { status: kDefaultStatus, loading: false, error: null, refresh: () => {}, ...model },
    setAnnotationCount: () => {},
    setAnnotationSelection: () => {},
  } as unknown as ShellApi;
}

function Keys() {
  useShortcuts(useShell());
  return null;
}

function show(model: Partial<SmartSelectModel>) {
  act(() =>
    render(
      <ShellContext.Provider value={shell(model)}>
        <Keys />
        <ToolRail />
        <ToolOptions />
        <EditorCanvas />
      </ShellContext.Provider>,
      host,
    ),
  );
}

beforeEach(() => {
  toasts = [];
  dialogs = [];
  storage = new Map([[`${kPreferencePrefix}smartCoarseness`, 'not a number']]);
  setKeyValueStore({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) });
  const native = fakeNative();
  native.transport.on('segmenter_prepare_image', () => null).on('segmenter_predict', () => ({ candidates: [], bestIndex: 0 }));
  host = document.createElement('div');
  document.body.appendChild(host);
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
  setKeyValueStore(undefined);
});

describe('Smart select in the editor', () => {
  it('is closed with its hint while the model loads or is missing, and a chosen tool falls back', async () => {
    show({ status: ready });
    await settle();
    act(() => editorStore.setTool('smart'));
    await settle();
    expect(kEditorState.smartActive).toBe(true);
    for (const [model, hint] of [
      [{ loading: true }, kSmartLoading],
      [{ loading: false, status: kDefaultStatus }, kSmartNeedsModel],
    ] as const) {
      show(model);
      await settle();
      // Without a model the button still answers, to say where one is set up.
      expect($('tool-smart')!.hasAttribute('disabled')).toBe(hint === kSmartLoading);
      expect($('tool-smart')!.getAttribute('aria-disabled')).toBe(hint === kSmartLoading ? null : 'true');
      expect($('tool-smart')!.title).toBe(hint);
      expect(editorStore.getState().tool).toBe('select');
      expect(kEditorState.smartAvailable).toBe(false);
    }
  });

  it('says that a model is needed, and opens the AI assist settings, from S or the button', async () => {
    show({ status: kDefaultStatus });
    await settle();
    act(() => $('tool-smart')!.click());
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true })));
    const needs = ['Smart Select needs a segmentation model first.', 'Open Settings → AI assist'];
    expect(toasts.map((t) => [t.text, t.action?.label])).toEqual([needs, needs]);
    expect(editorStore.getState().tool).toBe('select');
    toasts[0]!.action!.run();
    expect(dialogs).toEqual(['settings']);
    expect(takeRequestedTab()).toBe('aiAssist');
    expect(takeRequestedTab()).toBeNull();
    // Still loading: nothing to say yet.
    show({ loading: true });
    await settle();
    act(() => $('tool-smart')!.click());
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 's', bubbles: true })));
    expect(toasts).toHaveLength(2);
  });

  it('offers the outline coarseness, 2 for a stored value that is not a number, and stores a change', async () => {
    show({ status: ready });
    await settle();
    act(() => editorStore.setTool('smart'));
    await settle();
    const field = $('smart-coarseness') as HTMLInputElement;
    expect(field.closest('label')!.textContent).toContain('Outline coarseness');
    expect([field.min, field.max, field.step, field.value]).toEqual(['0.5', '20', '0.5', '2']);
    act(() => {
      field.value = '7.5';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(storage.get(`${kPreferencePrefix}smartCoarseness`)).toBe('7.5');
    expect(smartTool.coarseness).toBe(7.5);
    const hint = 'Click an object · Alt-click excludes · Tab cycles · Enter keeps it';
    expect($('tool-hint')!.textContent).toBe(hint);
    // The bar cuts a long hint short; hovering shows all of it.
    expect($('tool-hint')!.title).toBe(hint);
  });
});
