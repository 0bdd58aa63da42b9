import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from '../../bridge/fake-transport';
import type { ChangeEvent } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ImageActivityPanel, type ImageActivityPanelProps } from './ImageActivityPanel';
import { actorName, avatarLetters, changeLine, kindLabel, machineLine } from './model';

const event = (overrides: Partial<ChangeEvent> = {}): ChangeEvent => ({
  eventId: 'evt_1',
  timestamp: '2026-01-02T03:04:05Z',
  userId: 'usr_01J0000000000000000000ABCD',
  deviceId: 'dev_01J0000000000000000000WXYZ',
  imageId: 'img_a',
  kind: 'annotation.created',
  baseRevision: 0,
  resultRevision: 1,
  ...overrides,
});

describe('how an event reads', () => {
  it('writes the change line by kind', () => {
    const cases: [Partial<ChangeEvent>, string | null][] = [
      [{ kind: 'image.workflow_status_updated', before: 'unreviewed', after: 'needsChanges' }, 'unreviewed → needs changes'],
      [{ kind: 'image.workflow_status_updated', after: 'inReview' }, 'in review'],
      [{ kind: 'image.workflow_status_updated', before: 'approved' }, null],
      [{ kind: 'image.qc_tags_updated', before: [], after: [{ kind: 'blurry' }, { kind: 'duplicate' }] }, '0 → 2 tags'],
      [{ kind: 'image.qc_tags_updated', after: [] }, null],
      [{ kind: 'annotation.updated', annotationId: 'ann_01J000000000000000000ABCDEF' }, 'Annotation ABCDEF'],
      [{ kind: 'sync.something_new', annotationId: 'ann_01J000000000000000000123456' }, 'Annotation 123456'],
      [{ kind: 'annotation.deleted' }, null],
    ];
    for (const [fields, line] of cases) expect(changeLine(event(fields))).toBe(line);
    expect(kindLabel('sync.something_new')).toBe('sync.something_new');
    expect(kindLabel('image.workflow_status_updated')).toBe('Changed review status');
  });

  it('names the actor from the event, the own identity, presence, or the user id', () => {
    const me = { userId: 'usr_me', displayName: '  Me Myself ' };
    const present = [{ userId: 'usr_01J0000000000000000000ABCD', displayName: ' Ann Other ' }];
    expect(actorName(event({ actorDisplayName: '  Bo  ' }), me, present)).toBe('Bo');
    expect(actorName(event({ userId: 'usr_me', actorDisplayName: '  ' }), me, present)).toBe('Me Myself');
    expect(actorName(event(), me, present)).toBe('Ann Other');
    expect(actorName(event(), me, [])).toBe('Contributor (ABCD)');
    expect(avatarLetters('ann marie other')).toBe('AM');
    expect(avatarLetters('Contributor (ABCD)')).toBe('C(');
    expect(machineLine(event({ systemInfo: 'linux (x86_64)' }))).toBe('linux (x86_64) · Device WXYZ');
    expect(machineLine(event())).toBe('Device WXYZ');
  });
});

describe('the panel', () => {
  let host: HTMLElement;
  let fake: FakeTransport;
  let events: Record<string, ChangeEvent[]>;
  let visibility: DocumentVisibilityState;

  const props = (overrides: Partial<ImageActivityPanelProps> = {}): ImageActivityPanelProps => ({
    imageId: 'img_a',
    dataCounter: 0,
    identity: { userId: 'usr_me', displayName: 'Me', deviceId: 'dev_1' },
    presence: [],
    ...overrides,
  });
  const show = (p: ImageActivityPanelProps) => act(() => render(<ImageActivityPanel {...p} />, host));
  const settle = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  const audits = () => fake.callsOf('audit_list_events');

  beforeEach(() => {
    vi.useFakeTimers();
    visibility = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
    events = { img_a: [event({ eventId: 'evt_2', kind: 'image.workflow_status_updated', before: 'unreviewed', after: 'approved' }), event()] };
    fake = new FakeTransport()
      .on('images_get', ({ imageId }) => ({ id: imageId, relativePath: `images/${String(imageId)}.jpg` }))
      .on('audit_list_events', ({ imageId }) => events[imageId as string] ?? [])
      .install();
    host = document.createElement('div');
    document.body.appendChild(host);
  });

  afterEach(() => {
    act(() => render(null, host));
    host.remove();
    setTransport(null);
    vi.useRealTimers();
  });

  it('lists the image’s events newest first, reading 25 of them', async () => {
    show(props());
    expect(host.textContent).toContain('Loading activity…');
    await settle();
    expect(audits()[0]!.args).toEqual({ imageId: 'img_a', limit: 25 });
    const items = [...host.querySelectorAll('[data-testid="activity-item"]')].map((li) => li.textContent);
    expect(items).toHaveLength(2);
    expect(items[0]).toContain('Changed review status');
    expect(items[0]).toContain('unreviewed → approved');
    expect(items[1]).toContain('Created an annotation');
    expect(host.querySelector('ol')!.getAttribute('aria-label')).toBe('Latest image activity');
    expect(host.textContent).toContain('images/img_a.jpg');
  });

  it('shows "No recorded edits" for an untouched image, and clears at once on a switch', async () => {
    show(props());
    await settle();
    show(props({ imageId: 'img_b' }));
    expect(host.textContent).toContain('Loading activity…');
    expect(host.querySelectorAll('[data-testid="activity-item"]')).toHaveLength(0);
    await settle();
    expect(host.textContent).toContain('No recorded edits');
    expect(host.textContent).toContain('Changes to this image will appear here.');
  });

  it('keeps what it showed when a read fails, and a retry clears the error', async () => {
    show(props());
    await settle();
    fake.on('audit_list_events', () => {
      throw { code: 'audit.read_failed', message: 'failed to read events.jsonl: gone', correlationId: 'c' };
    });
    await settle(10000);
    expect(host.textContent).toContain('Could not refresh activity: failed to read events.jsonl: gone');
    expect(host.querySelectorAll('[data-testid="activity-item"]')).toHaveLength(2);
    fake.on('audit_list_events', () => events.img_a);
    act(() => [...host.querySelectorAll('button')].find((b) => b.textContent === 'Retry')!.click());
    await settle();
    expect(host.textContent).not.toContain('Could not refresh');
  });

  it('reads every ten seconds only while the page is visible, and at once when it shows again', async () => {
    show(props());
    await settle();
    expect(audits()).toHaveLength(1);
    await settle(10000);
    expect(audits()).toHaveLength(2);
    visibility = 'hidden';
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    await settle(30000);
    expect(audits()).toHaveLength(2);
    visibility = 'visible';
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    await settle();
    expect(audits()).toHaveLength(3);
    await settle(10000);
    expect(audits()).toHaveLength(4);
  });

  it('joins a load already in flight for the same image', async () => {
    let answer!: (value: ChangeEvent[]) => void;
    fake.on('audit_list_events', () => new Promise<ChangeEvent[]>((resolve) => (answer = resolve)));
    show(props());
    await settle(10000);
    expect(audits()).toHaveLength(1);
    answer([]);
    await settle();
    expect(host.textContent).toContain('No recorded edits');
  });
});
