import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from '../../bridge/fake-transport';
import type { Lease, PresenceRecord, ProjectSummary, UserIdentity } from '../../bridge/types';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { PresenceBanner } from './PresenceBanner';
import { bannerText, namesOnImage, othersByImage, viewedBySuffix, viewerMark } from './presence';
import { usePresence } from './use-presence';

const kNow = Date.parse('2026-12-16T12:00:00Z');
const me: UserIdentity = { userId: 'u-me', deviceId: 'd-me', displayName: 'Me' };
const at = (msAgo: number) => new Date(kNow - msAgo).toISOString();
const rec = (userId: string, name: string, image: string | null, msAgo = 1000, deviceId = `d-${userId}`): PresenceRecord => ({
  userId,
  deviceId,
  displayName: name,
  activeImageId: image,
  lastHeartbeat: at(msAgo),
});
const lease = (userId: string, name: string, deviceId = `d-${userId}`): Lease => ({
  userId,
  deviceId,
  displayName: name,
  acquiredAt: at(5000),
  renewedAt: at(1000),
});

describe('who is on an image', () => {
  const cases: { name: string; records: PresenceRecord[]; holder?: Lease | null; identity?: UserIdentity | null; names: string[] }[] = [
    {
      name: 'another device with the image open that also holds its lease is named once, by the lease',
      records: [rec('bob', 'Bobby', 'img1')],
      holder: lease('bob', 'Bob'),
      names: ['Bob'],
    },
    {
      name: 'this device’s own record and lease name nobody',
      records: [rec('u-me', 'Me', 'img1', 1000, 'd-me')],
      holder: lease('u-me', 'Me', 'd-me'),
      names: [],
    },
    { name: 'nobody before the identity arrived', records: [rec('bob', 'Bob', 'img1')], identity: null, names: [] },
    {
      name: 'the same user on another of their devices is named',
      records: [rec('u-me', 'Me on the laptop', 'img1', 1000, 'd-laptop')],
      names: ['Me on the laptop'],
    },
    {
      name: 'one user on two devices is named once',
      records: [rec('bob', 'Bob', 'img1', 1000, 'd1'), rec('bob', 'Bob', 'img1', 2000, 'd2')],
      names: ['Bob'],
    },
    { name: 'a heartbeat 90000 ms old still counts', records: [rec('bob', 'Bob', 'img1', 90000)], names: ['Bob'] },
    { name: 'one 90001 ms old does not', records: [rec('bob', 'Bob', 'img1', 90001)], names: [] },
    {
      name: 'an unreadable heartbeat does not count',
      records: [{ ...rec('bob', 'Bob', 'img1'), lastHeartbeat: 'soon' }],
      names: [],
    },
    { name: 'someone on another image is not named', records: [rec('bob', 'Bob', 'img2')], names: [] },
    {
      name: 'names are sorted',
      records: [rec('zoe', 'Zoe', 'img1'), rec('ann', 'Ann', 'img1'), rec('bob', 'bob', 'img1')],
      names: ['Ann', 'bob', 'Zoe'],
    },
  ];
  it.each(cases)('$name', (c) => {
    const identity = c.identity === undefined ? me : c.identity;
    const map = othersByImage(c.records, identity, kNow, 'en');
    expect(namesOnImage(map.get('img1'), c.holder, identity, 'en')).toEqual(c.names);
  });

  it.each([
    [[], null],
    [['Bob'], 'Bob is working on this image right now. Your changes may conflict.'],
    [['A', 'B'], 'A and B are working on this image right now. Your changes may conflict.'],
    [['A', 'B', 'C'], 'A, B and C are working on this image right now. Your changes may conflict.'],
  ])('banner for %o', (names, text) => expect(bannerText(names)).toBe(text));

  it.each([
    [[], null, ''],
    [['bob'], { initial: 'B', more: null }, ', being viewed by bob'],
    [['Ann', 'Bob', 'Cy'], { initial: 'A', more: '+2' }, ', being viewed by Ann, Bob, Cy'],
    [['  '], { initial: '?', more: null }, ', being viewed by   '],
  ])('filmstrip mark for %o', (names, mark, suffix) => {
    expect(viewerMark(names)).toEqual(mark);
    expect(viewedBySuffix(names)).toBe(suffix);
  });
});

// A stand-in shell with the state the presence loop reads.
interface ProbeState {
  project: ProjectSummary | null;
  identity: UserIdentity | null;
  presence: PresenceRecord[];
  view: 'dashboard' | 'annotate';
  currentImageId: string | null;
}
let host: HTMLElement;
let fake: FakeTransport;
let toasts: string[];
let state: ProbeState;
let update: (change: Partial<ProbeState>) => void;
const project = (id = 'prj_1') => ({ projectId: id, datasetRoot: '/share/coco8', syncMode: 'direct' }) as ProjectSummary;

function Probe() {
  const [s, setS] = useState(state);
  update = (change) =>
    setS((prev) => {
      state = { ...prev, ...change };
      return state;
    });
  const shell = {
    state: s,
    setPresence: (records: PresenceRecord[]) => update({ presence: records }),
    showToast: (t: string) => toasts.push(t),
  } as unknown as ShellApi;
  usePresence(shell);
  return (
    <ShellContext.Provider value={shell}>
      <PresenceBanner />
    </ShellContext.Provider>
  );
}

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const set = (change: Partial<ProbeState>) => act(() => update(change));
const banner = () => host.querySelector('.image-presence-banner')?.textContent ?? null;
const beats = () => fake.callsOf('presence_heartbeat').map((c) => c.args.activeImageId);

describe('the presence loop', () => {
  let others: PresenceRecord[];
  let holder: Lease | null;
  let listFails: boolean;

  beforeEach(() => {
    vi.useFakeTimers({ now: kNow });
    toasts = [];
    others = [];
    holder = null;
    listFails = false;
    fake = new FakeTransport()
      .on('presence_heartbeat', () => null)
      .on('presence_clear', () => null)
      .on('presence_list', () => {
        if (listFails) throw { code: 'presence.list_failed', message: 'no', correlationId: 'c' };
        return others.map((r) => ({ ...r, lastHeartbeat: new Date(Date.now() - (kNow - Date.parse(r.lastHeartbeat))).toISOString() }));
      })
      .on('lease_current_holder', () => holder)
      .install();
    host = document.createElement('div');
    document.body.appendChild(host);
    state = { project: project(), identity: me, presence: [], view: 'annotate', currentImageId: 'img1' };
  });
  afterEach(() => {
    render(null, host);
    host.remove();
    vi.useRealTimers();
  });
  const start = async () => {
    act(() => render(<Probe />, host));
    await advance(0);
  };
  /** The list is in before the editor shows the image, as after opening from the dashboard. */
  const arrive = async () => {
    state = { ...state, view: 'dashboard' };
    await start();
    set({ view: 'annotate' });
    await advance(0);
  };

  it('beats at once, on every change of the active image and every 30000 ms; lists every 10000 ms', async () => {
    await start();
    expect(beats()).toEqual(['img1']);
    expect(fake.callsOf('presence_list')).toHaveLength(1);
    set({ currentImageId: 'img2' });
    await advance(0);
    expect(beats()).toEqual(['img1', 'img2']);
    await advance(29999);
    expect(beats()).toHaveLength(2);
    await advance(1);
    expect(beats()).toEqual(['img1', 'img2', 'img2']);
    expect(fake.callsOf('presence_list')).toHaveLength(4);
  });

  it('leaving the editor for the dashboard beats with null at once; closing clears', async () => {
    await start();
    set({ view: 'dashboard' });
    await advance(0);
    expect(beats()).toEqual(['img1', null]);
    expect(fake.callsOf('presence_clear')).toHaveLength(0);
    set({ project: null });
    await advance(0);
    expect(fake.callsOf('presence_clear')).toHaveLength(1);
    expect(state.presence).toEqual([]);
    await advance(60000);
    expect(beats()).toHaveLength(2);
  });

  it('a replaced project clears and starts over', async () => {
    await start();
    set({ project: project('prj_2') });
    await advance(0);
    const order = fake.calls.map((c) => c.cmd).filter((c) => c.startsWith('presence_'));
    expect(order.slice(-3)).toEqual(['presence_clear', 'presence_list', 'presence_heartbeat']);
  });

  it('names a user holding the lease once, with the lease’s name, and toasts the arrival', async () => {
    others = [rec('bob', 'Bobby', 'img1')];
    holder = lease('bob', 'Bob');
    await arrive();
    expect(banner()).toBe('Bob is working on this image right now. Your changes may conflict.');
    expect(toasts).toEqual(['Bobby is already working on this image — your changes may conflict.']);
    expect(host.querySelector('.image-presence-banner')!.getAttribute('role')).toBe('status');
  });

  it('no banner and no message from this device’s own record and lease', async () => {
    others = [rec('u-me', 'Me', 'img1', 1000, 'd-me')];
    holder = lease('u-me', 'Me', 'd-me');
    await start();
    await advance(10000);
    expect(banner()).toBeNull();
    expect(toasts).toEqual([]);
  });

  it('with the list failing, another user leaves the banner once the last heartbeat is over 90000 ms old', async () => {
    others = [rec('bob', 'Bob', 'img1', 0)];
    await start();
    expect(banner()).toContain('Bob is working');
    listFails = true;
    await advance(90000);
    expect(banner()).toContain('Bob is working');
    await advance(10000);
    expect(banner()).toBeNull();
  });

  it('two others: banner and message; someone arriving; coming back through images with nobody', async () => {
    others = [rec('b', 'B', 'img1'), rec('a', 'A', 'img1')];
    await arrive();
    expect(banner()).toBe('A and B are working on this image right now. Your changes may conflict.');
    expect(toasts).toEqual(['A, B are already working on this image — your changes may conflict.']);
    set({ currentImageId: 'img2' });
    await advance(0);
    set({ currentImageId: 'img1' });
    await advance(0);
    expect(toasts).toHaveLength(1);
    // Someone arrives on the image on screen after it was announced elsewhere.
    set({ currentImageId: 'img3' });
    await advance(0);
    others = [rec('c', 'C', 'img3')];
    await advance(10000);
    expect(toasts.at(-1)).toBe('C is now working on this image too — your changes may conflict.');
    // A second person joining an announced image brings no message.
    others = [rec('c', 'C', 'img3'), rec('d', 'D', 'img3')];
    await advance(10000);
    expect(toasts).toHaveLength(2);
    expect(banner()).toBe('C and D are working on this image right now. Your changes may conflict.');
  });

  it('keeps a lease answer only while its image is on screen, and asks once per image', async () => {
    let answer!: (lease: Lease | null) => void;
    fake.on('lease_current_holder', () => new Promise((resolve) => (answer = resolve)));
    await start();
    set({ currentImageId: 'img2' });
    await advance(0);
    answer(lease('bob', 'Bob'));
    await advance(0);
    // The answer for img2 came; the one for img1 never shows on img2.
    expect(banner()).toBe('Bob is working on this image right now. Your changes may conflict.');
    await advance(30000);
    expect(fake.callsOf('lease_current_holder').map((c) => c.args.imageId)).toEqual(['img1', 'img2']);
  });

  it('renders names as text', async () => {
    others = [rec('x', '<img src=x onerror=alert(1)>', 'img1')];
    await start();
    expect(host.querySelector('.image-presence-banner img')).toBeNull();
    expect(banner()).toContain('<img src=x onerror=alert(1)>');
  });
});
