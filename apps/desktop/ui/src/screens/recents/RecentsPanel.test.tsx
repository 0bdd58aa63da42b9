import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport, flush } from '../../bridge/fake-transport';
import { RecentsPanel } from './RecentsPanel';

interface Stored {
  projectId: string;
  datasetRoot: string;
  name: string;
  format: string;
  imageCount: number;
  annotationCount: number;
  classCount: number;
  lastOpenedAt: string;
  pinned: boolean;
}

const stored = (name: string, pinned = false): Stored => ({
  projectId: `prj_${name}`,
  datasetRoot: `/data/${name}`,
  name,
  format: 'yolo_detection',
  imageCount: 1200,
  annotationCount: 0,
  classCount: 1,
  lastOpenedAt: new Date().toISOString(),
  pinned,
});

let host: HTMLElement;
let fake: FakeTransport;
let list: Stored[];
let statuses: Record<string, string>;
let opened: string[];

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await flush();
  });
const q = (selector: string) => host.querySelector<HTMLElement>(selector);
const byLabel = (label: string) => q(`[aria-label="${label}"]`);
const button = (text: string) => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text);
const names = () => [...host.querySelectorAll('.recents-name strong')].map((n) => n.textContent);
const click = async (el: HTMLElement | null | undefined) => {
  expect(el).toBeTruthy();
  await act(() => el!.click());
  await settle();
};

beforeEach(async () => {
  host = document.createElement('div');
  document.body.append(host);
  opened = [];
  statuses = {};
  list = [stored('birds'), stored('cats'), stored('dogs')];
  fake = new FakeTransport()
    .on('recents_list', () => list.map((e) => ({ ...e, status: 'checking' })))
    .on('recents_probe', (args) =>
      (args.datasetRoots as string[]).map((root) => ({ datasetRoot: root, status: statuses[root] ?? 'available' })),
    )
    .on('recents_set_pinned', (args) => {
      list = list.map((e) => (e.datasetRoot === args.datasetRoot ? { ...e, pinned: args.pinned as boolean } : e));
      return null;
    })
    .on('recents_remove', (args) => {
      list = list.filter((e) => e.datasetRoot !== args.datasetRoot);
      return null;
    })
    .on('recents_clear', () => {
      list = [];
      return null;
    })
    .install();
});

afterEach(() => {
  render(null, host);
  host.remove();
});

async function show() {
  render(<RecentsPanel onOpen={(root) => opened.push(root)} />, host);
  await settle();
}

describe('the recent-projects panel', () => {
  it('shows nothing without entries', async () => {
    list = [];
    await show();
    expect(host.innerHTML).toBe('');
    expect(fake.callsOf('recents_probe')).toHaveLength(0);
  });

  it('lists, probes and opens an entry', async () => {
    await show();
    expect(q('.recents-title')?.textContent).toBe('Pick up where you left off');
    expect(fake.callsOf('recents_probe')[0]!.args).toEqual({ datasetRoots: ['/data/birds', '/data/cats', '/data/dogs'] });
    expect(q('.recents-detail')?.textContent).toMatch(/^1,200 images · YOLO detection · just now$/);
    await click(q('.recents-main'));
    expect(opened).toEqual(['/data/birds']);
  });

  it('pins an entry, which then comes first', async () => {
    await show();
    await click(byLabel('Pin dogs'));
    expect(fake.callsOf('recents_set_pinned')[0]!.args).toEqual({ datasetRoot: '/data/dogs', pinned: true });
    expect(names()).toEqual(['dogs', 'birds', 'cats']);
    expect(byLabel('Unpin dogs')?.getAttribute('aria-pressed')).toBe('true');
  });

  it('shows the filter past eight entries or in manage mode, and says when nothing matches', async () => {
    list = Array.from({ length: 8 }, (_, i) => stored(`set${i}`));
    await show();
    expect(byLabel('Filter recent projects')).toBeNull();
    await click(button('Manage recent'));
    const field = byLabel('Filter recent projects') as HTMLInputElement;
    expect(field).toBeTruthy();
    await act(() => {
      field.value = '  zebra ';
      field.dispatchEvent(new Event('input'));
    });
    expect(q('.recents-empty')?.textContent).toBe('No recent project matches “zebra”.');
    expect(q('.recents-header')).toBeTruthy();

    render(null, host);
    list = Array.from({ length: 9 }, (_, i) => stored(`set${i}`));
    await show();
    expect(byLabel('Filter recent projects')).toBeTruthy();
  });

  it('forgets an entry after its confirmation', async () => {
    await show();
    await click(byLabel('Remove cats from recents'));
    expect(byLabel('Remove cats')?.textContent).toContain('Forget cats? This only removes it from this list');
    await click(button('Keep for later'));
    expect(byLabel('Remove cats')).toBeNull();
    await click(byLabel('Remove cats from recents'));
    await click(button('Remove from recents'));
    expect(fake.callsOf('recents_remove')[0]!.args).toEqual({ datasetRoot: '/data/cats' });
    expect(names()).toEqual(['birds', 'dogs']);
  });

  it('re-probes an unreachable entry and offers to forget a missing one', async () => {
    statuses = { '/data/cats': 'unreachable', '/data/dogs': 'missing' };
    await show();
    const items = [...host.querySelectorAll<HTMLElement>('[data-testid="recents-item"]')];
    expect(items[1]!.textContent).toContain("Can't reach this location");
    await click(items[1]!.querySelector<HTMLElement>('.recents-main'));
    expect(opened).toEqual([]);
    expect(fake.callsOf('recents_probe')).toHaveLength(2);
    await click(host.querySelectorAll<HTMLElement>('[data-testid="recents-item"]')[2]!.querySelector<HTMLElement>('.recents-main'));
    expect(byLabel('Remove dogs')?.textContent).toContain('dogs is not where it used to be.');
  });

  it('keeps entries openable when the probe fails', async () => {
    fake.on('recents_probe', () => {
      throw { code: 'recents.probe_failed', message: 'no threads', correlationId: 'x' };
    });
    await show();
    await click(q('.recents-main'));
    expect(opened).toEqual(['/data/birds']);
    expect(q('.recents-detail')?.textContent).toContain('1,200 images');
  });

  it('clears the whole list, pinned entries included', async () => {
    list = [stored('a', true), stored('b')];
    await show();
    await click(button('Clear all'));
    expect(byLabel('Clear recent projects')?.textContent).toContain('Forget all 2 recent projects?');
    await click(button('Clear the list'));
    expect(fake.callsOf('recents_clear')).toHaveLength(1);
    expect(host.innerHTML).toBe('');
  });
});
