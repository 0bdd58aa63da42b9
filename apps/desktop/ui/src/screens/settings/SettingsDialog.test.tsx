import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport, flush } from '../../bridge/fake-transport';
import type { ProjectSummary } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { App } from '../../shell/App';
import { mounts, type Mounts, type OpenFlowProps } from '../../shell/mounts';
import { useShell, type ShellApi } from '../../shell/shell-context';
import { setKeyValueStore } from '../../state/storage';
import { binding } from '../editor/model/fake-native';
import type { PixelData } from '../editor/model/nodata';
import { nullAreaPick } from '../editor/model/null-area-pick';
import { editorStore } from '../editor/model/store';
import { SettingsDialog } from './SettingsDialog';

const summary: ProjectSummary = {
  projectId: 'prj_1',
  datasetRoot: '/data/birds',
  syncMode: 'direct',
  format: 'yolo_detection',
  imageCount: 10,
  annotationCount: 3,
  classes: [],
  diagnostics: [],
} as unknown as ProjectSummary;

let host: HTMLElement;
let fake: FakeTransport;
let openFlow: OpenFlowProps;
let shell: ShellApi;
let appSettings: Record<string, unknown>;
let projectSettings: Record<string, unknown>;
const saved: Partial<Mounts> = {};

function TestOpenFlow(props: OpenFlowProps) {
  openFlow = props;
  return null;
}
function ShellProbe() {
  shell = useShell();
  return null;
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await flush();
  });
const q = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const tabs = () => [...document.querySelectorAll('[role="tab"]')].map((t) => t.textContent);
const button = (text: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.settings-window button')].find((b) => b.textContent?.trim() === text);
function fieldOf(label: string): HTMLInputElement {
  const labelEl = [...document.querySelectorAll('label')].find((l) => l.textContent === label);
  expect(labelEl, label).toBeTruthy();
  return document.getElementById(labelEl!.htmlFor) as HTMLInputElement;
}
async function type(input: HTMLInputElement, text: string) {
  await act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input'));
  });
  await settle();
}
const lastSaved = (cmd: string) => fake.callsOf(cmd).at(-1)?.args.settings as Record<string, unknown> | undefined;

beforeEach(async () => {
  setKeyValueStore({ getItem: () => null, setItem: () => {} });
  appSettings = { schemaVersion: 4, thumbnailCacheMb: 512, defaultBrushOutput: 'orientedBox', networkRetryAttempts: 3 };
  projectSettings = { schemaVersion: 4, brushOutput: 'polygon', maskSimplificationTolerance: 2, defaultBrushDiameter: 24 };
  fake = new FakeTransport()
    .on('app_get_health', () => ({ appVersion: '3.9.0', identityIsEphemeral: false }))
    .on('user_identity_get', () => ({ userId: 'usr_me', displayName: 'Me', deviceId: 'dev_0123456789ABCDEF', os: 'linux (x86_64)' }))
    .on('user_identity_set', (args) => ({ userId: 'usr_me', displayName: args.displayName, deviceId: 'dev_0123456789ABCDEF' }))
    .on('app_settings_get', () => appSettings)
    .on('app_settings_set', (args) => {
      const next = args.settings as Record<string, unknown>;
      if ((next.thumbnailCacheMb as number) < 32)
        throw { code: 'settings.invalid_value', message: 'thumbnailCacheMb must be between 32 and 8192 MB', correlationId: 'c' };
      appSettings = next;
      return next;
    })
    .on('project_settings_get', () => projectSettings)
    .on('project_settings_set', (args) => (projectSettings = args.settings as Record<string, unknown>))
    .on('images_get_view', ({ imageId }) => ({ imageId, width: 2, height: 2, source: { kind: 'direct', asset: { url: 'kestrova-asset://localhost/x' }, nativeRgb: true } }))
    .on('images_get', () => null)
    .on('annotations_list', () => [])
    .on('review_sets_list', () => ({ revision: 1, sets: [] }))
    .on('review_sets_progress', () => [])
    .on('project_get_stats', () => {
      throw { code: 'stats.index_query_failed', message: 'no index', correlationId: 'c' };
    })
    .install();
  Object.assign(saved, { openFlow: mounts.openFlow, settingsDialog: mounts.settingsDialog, fasterPathNotice: mounts.fasterPathNotice });
  mounts.openFlow = TestOpenFlow;
  mounts.settingsDialog = SettingsDialog;
  mounts.fasterPathNotice = ShellProbe;
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<App />, host));
  await settle();
});

afterEach(() => {
  nullAreaPick.cancel();
  editorStore.close();
  editorStore.setPixelSource(null);
  act(() => render(null, host));
  host.remove();
  Object.assign(mounts, saved);
  setTransport(null);
  setKeyValueStore(undefined);
});

async function openFromStart() {
  act(() => openFlow.onOpenSettings());
  await settle();
}

async function openInProject() {
  act(() => openFlow.onProjectOpened(summary));
  await settle();
  act(() => shell.openDialog('settings'));
  await settle();
}

describe('the settings dialog', () => {
  it('offers only the application tabs without a project', async () => {
    await openFromStart();
    expect(tabs()).toEqual(['Application', 'AI assist']);
    expect(q('[aria-selected="true"]')?.textContent).toBe('Application');
    expect(q('.settings-panel-title')?.textContent).toBe('Application settings');
  });

  it('saves a changed value at once and shows a refused one with its message', async () => {
    await openFromStart();
    await type(fieldOf('Retry a failed transfer'), '5');
    expect(lastSaved('app_settings_set')).toMatchObject({ networkRetryAttempts: 5, thumbnailCacheMb: 512 });
    expect(q('[data-testid="settings-error"]')).toBeNull();

    const thumbnails = fieldOf('Thumbnail cache limit');
    await type(thumbnails, '20');
    expect(thumbnails.value).toBe('20');
    expect(q('[data-testid="settings-error"]')?.textContent).toBe('thumbnailCacheMb must be between 32 and 8192 MB');
    expect(appSettings.thumbnailCacheMb).toBe(512);
  });

  it('saves the display name and reports it', async () => {
    await openFromStart();
    expect(q('[data-testid="settings-device"]')?.textContent).toContain('Device: dev_01234567…');
    const name = q<HTMLInputElement>('#settings-display-name')!;
    const save = button('Save name')!;
    expect(save.disabled).toBe(true);
    await type(name, '  Ada  ');
    await act(() => save.click());
    await settle();
    expect(fake.callsOf('user_identity_set')[0]?.args).toEqual({ displayName: 'Ada' });
    expect(q('[data-testid="toast"]')?.textContent).toBe('Display name updated to "Ada"');
    // The shell took the answer as its identity: the trimmed name is now the current one.
    expect(name.value).toBe('Ada');
    expect(button('Save name')!.disabled).toBe(true);
  });

  it('edits the project settings by their rules', async () => {
    await openInProject();
    expect(tabs()).toEqual(['This project', 'Application', 'AI assist']);
    expect(button('App default (oriented box)')).toBeTruthy();
    expect(q('[data-testid="brush-output-hint"]')?.textContent).toContain('converted when you finish');

    const calls = () => fake.callsOf('project_settings_set').length;
    await type(fieldOf('Default brush size'), '');
    expect(calls()).toBe(0);

    await type(fieldOf('Null / nodata colour'), 'ff');
    expect(calls()).toBe(0);
    await type(fieldOf('Null / nodata colour'), '#1f');
    expect(lastSaved('project_settings_set')).toMatchObject({ nodataColor: '#1f' });
    await type(fieldOf('Colour tolerance'), '70');
    expect(lastSaved('project_settings_set')).toMatchObject({ nodataTolerance: 64 });

    await act(() => button('App default (oriented box)')!.click());
    await settle();
    expect(JSON.stringify(lastSaved('project_settings_set'))).not.toContain('brushOutput');
  });

  describe('picking the nodata colour', () => {
    // A 2 × 2 image: black, a pixel 12 from black, one 13 from it, and white.
    const pixels: PixelData = {
      width: 2,
      height: 2,
      imageWidth: 2,
      imageHeight: 2,
      data: new Uint8ClampedArray([0, 0, 0, 255, 10, 12, 8, 255, 13, 0, 0, 255, 255, 255, 255, 255]),
    };
    const showImage = async () => {
      editorStore.setPixelSource(() => pixels);
      editorStore.show(binding());
      await settle();
    };
    const coverage = () => q('[data-testid="nodata-coverage"]');
    const toleranceRow = () => fieldOf('Colour tolerance').closest('.settings-row')!;

    it('is offered, with the coverage, only over an image shown in the editor', async () => {
      projectSettings = { ...projectSettings, nodataColor: '#000000', nodataTolerance: 12 };
      await openInProject();
      expect(button('Pick from image…')).toBeUndefined();
      expect(coverage()).toBeNull();
      act(() => shell.closeDialog('settings'));
      await showImage();
      act(() => shell.openDialog('settings'));
      await settle();
      expect(button('Pick from image…')).toBeTruthy();
      expect(coverage()?.textContent).toBe('50.0% of the current image matches this rule.');
      expect(toleranceRow().classList.contains('warning')).toBe(false);
    });

    it('follows the tolerance typed, with the warning only above nine tenths', async () => {
      // Ten pixels: nine black, one grey of 20.
      const ten: PixelData = { width: 10, height: 1, imageWidth: 10, imageHeight: 1, data: new Uint8ClampedArray(40) };
      for (let i = 0; i < 10; i++) ten.data.set(i === 9 ? [20, 20, 20, 255] : [0, 0, 0, 255], i * 4);
      projectSettings = { ...projectSettings, nodataColor: '#000000', nodataTolerance: 12 };
      editorStore.setPixelSource(() => ten);
      editorStore.show(binding());
      await settle();
      await openInProject();
      const cases: [string, string, boolean][] = [
        ['19', '90.0% of the current image matches this rule.', false],
        ['20', '100.0% of the current image matches this rule. That is almost all of it — this is likely matching real imagery.', true],
        ['0', '90.0% of the current image matches this rule.', false],
      ];
      for (const [tolerance, text, warned] of cases) {
        await type(fieldOf('Colour tolerance'), tolerance);
        expect(coverage()?.textContent, tolerance).toBe(text);
        expect(toleranceRow().classList.contains('warning'), tolerance).toBe(warned);
      }
      // A colour still being typed matches nothing yet: no line.
      await type(fieldOf('Null / nodata colour'), '#00');
      expect(coverage()).toBeNull();
    });

    it('closes the dialog, saves the clicked colour and says so in the editor', async () => {
      await showImage();
      await openInProject();
      await act(() => button('Pick from image…')!.click());
      await settle();
      expect(q('.settings-window')).toBeNull();
      expect(nullAreaPick.active).toBe(true);
      await act(() => nullAreaPick.take('#0A0C08'));
      await settle();
      expect(lastSaved('project_settings_set')).toMatchObject({ nodataColor: '#0A0C08' });
      expect(editorStore.getState().notice?.text).toBe('Nodata colour updated to #0A0C08');
      expect(nullAreaPick.active).toBe(false);
      act(() => shell.openDialog('settings'));
      await settle();
      expect(fieldOf('Null / nodata colour').value).toBe('#0A0C08');
    });
  });

  it('closes from the backdrop, the close button and Done', async () => {
    for (const close of [
      () => q('[data-testid="settings-backdrop"]')!.click(),
      () => q('[aria-label="Close settings"]')!.click(),
      () => button('Done')!.click(),
    ]) {
      await openFromStart();
      await act(close);
      expect(q('.settings-window')).toBeNull();
    }
  });
});
