import { describe, expect, it } from 'vitest';
import {
  autoTransferBlockReason,
  bringInBlockReason,
  reachableFromLiveness,
  recoveryActions,
  sendBlockReason,
  syncBadge,
  syncStatusText,
  waitingToSendText,
  type SyncDisplayState,
  type SyncModeName,
} from './sync-display';

const unreachable = 'The shared folder cannot be reached right now.';

describe('the strip and the control', () => {
  const cases: {
    state: SyncDisplayState;
    mode: SyncModeName;
    chip: string;
    status: string;
    send: string | null;
    bringIn: string | null;
    recovery: string[];
  }[] = [
    {
      state: { kind: 'upToDate' },
      mode: 'mirrored',
      chip: 'Local copy',
      status: 'Everything is shared.',
      send: 'There is nothing new to send.',
      bringIn: null,
      recovery: [],
    },
    {
      state: { kind: 'offline' },
      mode: 'mirrored',
      chip: 'Offline',
      status: 'Offline — working on your local copy. Your changes are saved here and can be sent when the connection is back.',
      send: unreachable,
      bringIn: unreachable,
      recovery: ['retry', 'workOffline'],
    },
    { state: { kind: 'offline' }, mode: 'direct', chip: 'Offline', status: expect.any(String), send: unreachable, bringIn: unreachable, recovery: ['retry'] },
    {
      state: { kind: 'failed', message: 'share gone' },
      mode: 'mirrored',
      chip: 'Local copy',
      status: 'share gone',
      send: null,
      bringIn: null,
      recovery: ['retry', 'workOffline'],
    },
    {
      state: { kind: 'failed', message: 'share gone', correlationId: 'c-1' },
      mode: 'mirrored',
      chip: 'Local copy',
      status: 'share gone',
      send: null,
      bringIn: null,
      recovery: ['retry', 'workOffline', 'showDetails'],
    },
    {
      state: { kind: 'workingOffline', unsent: 0 },
      mode: 'offline',
      chip: 'Working offline',
      status: 'Working offline on your local copy. Nothing is being sent or brought in.',
      send: 'This project is set to work offline. Switch it to Local copy in Settings first.',
      bringIn: 'This project is set to work offline. Switch it to Local copy in Settings first.',
      recovery: [],
    },
    {
      state: { kind: 'workingOffline', unsent: 1 },
      mode: 'offline',
      chip: 'Working offline',
      status: 'Working offline. 1 saved change is waiting on this computer.',
      send: expect.any(String),
      bringIn: expect.any(String),
      recovery: [],
    },
    {
      state: { kind: 'workingOffline', unsent: 1234 },
      mode: 'offline',
      chip: 'Working offline',
      status: 'Working offline. 1,234 saved changes are waiting on this computer.',
      send: expect.any(String),
      bringIn: expect.any(String),
      recovery: [],
    },
    {
      state: { kind: 'hasLocalChanges', unsent: 1 },
      mode: 'mirrored',
      chip: 'Local copy',
      status: '1 saved change is only on this computer.',
      send: null,
      bringIn: null,
      recovery: [],
    },
    {
      state: { kind: 'hasLocalChanges', unsent: 2 },
      mode: 'mirrored',
      chip: 'Local copy',
      status: '2 saved changes are only on this computer.',
      send: null,
      bringIn: null,
      recovery: [],
    },
    {
      state: { kind: 'blockedByConflicts', count: 2 },
      mode: 'mirrored',
      chip: 'Local copy',
      status: '2 images need you to choose which version to keep before sending.',
      send: 'Choose which version to keep first.',
      bringIn: null,
      recovery: [],
    },
    {
      state: { kind: 'blockedByConflicts', count: 1 },
      mode: 'mirrored',
      chip: 'Local copy',
      status: '1 image needs you to choose which version to keep before sending.',
      send: 'Choose which version to keep first.',
      bringIn: null,
      recovery: [],
    },
    {
      state: { kind: 'syncing', action: 'push' },
      mode: 'mirrored',
      chip: 'Local copy',
      status: 'Sending your changes…',
      send: 'A sync is already running.',
      bringIn: 'A sync is already running.',
      recovery: [],
    },
    {
      state: { kind: 'syncing', action: 'refresh' },
      mode: 'mirrored',
      chip: 'Local copy',
      status: 'Bringing in changes…',
      send: 'A sync is already running.',
      bringIn: 'A sync is already running.',
      recovery: [],
    },
    {
      state: { kind: 'checking' },
      mode: 'mirrored',
      chip: 'Local copy',
      status: 'Checking the shared folder…',
      send: 'Still checking the shared folder.',
      bringIn: 'Still checking the shared folder.',
      recovery: [],
    },
    {
      state: { kind: 'notMirrored' },
      mode: 'direct',
      chip: 'Shared folder',
      status: 'Working directly in the dataset folder.',
      send: 'Not available right now.',
      bringIn: 'Not available right now.',
      recovery: [],
    },
  ];
  it.each(cases)('$state.kind in $mode mode', (c) => {
    expect(syncBadge(c.state, c.mode).label).toBe(c.chip);
    expect(syncStatusText(c.state, 'en-US')).toEqual(c.status);
    expect(sendBlockReason(c.state)).toEqual(c.send);
    expect(bringInBlockReason(c.state)).toEqual(c.bringIn);
    expect(recoveryActions(c.state, c.mode)).toEqual(c.recovery);
  });

  it('turns the sync icon only while a mirrored copy syncs', () => {
    expect(syncBadge({ kind: 'syncing', action: 'push' }, 'mirrored').icon).toBe('sync');
    expect(syncBadge({ kind: 'upToDate' }, 'mirrored').icon).toBe('cloud');
    expect(syncBadge({ kind: 'offline' }, 'offline')).toMatchObject({ label: 'Offline', tone: 'warning' });
  });

  it.each([
    [0, 'Nothing'],
    [1, '1 image'],
    [2, '2 images'],
    [12345, '12,345 images'],
  ])('waiting to send %d: %s', (n, text) => expect(waitingToSendText(n, 'en-US')).toBe(text));
});

describe('reachability of the open local copy', () => {
  it.each([
    ['ready', true],
    ['notInitialized', false],
    ['needsRepair', false],
    ['unreachable', false],
    [undefined, false],
  ])('liveness %s: reachable %s', (state, reachable) => expect(reachableFromLiveness(state)).toBe(reachable));
});

describe('automatic transfers', () => {
  const base = {
    remoteRoot: '/share/coco8',
    mode: 'mirrored' as SyncModeName,
    state: { kind: 'upToDate' } as SyncDisplayState,
    transferRunning: false,
    conflictCount: 0,
  };
  it.each([
    [{}, null],
    [{ remoteRoot: null }, 'this project is not a local copy'],
    [{ mode: 'offline', state: { kind: 'workingOffline', unsent: 0 } }, 'this project is set to work offline'],
    [{ state: { kind: 'offline' } }, 'the shared folder is not answering'],
    [{ state: { kind: 'checking' } }, 'the shared folder is not answering'],
    [{ transferRunning: true }, 'a transfer is already running'],
    [{ state: { kind: 'syncing', action: 'refresh' } }, 'a transfer is already running'],
    [{ conflictCount: 1, state: { kind: 'blockedByConflicts', count: 1 } }, 'conflicts are waiting to be resolved'],
    // The first reason that applies wins.
    [{ remoteRoot: null, mode: 'offline', transferRunning: true }, 'this project is not a local copy'],
    [{ state: { kind: 'offline' }, transferRunning: true, conflictCount: 2 }, 'the shared folder is not answering'],
  ])('%o: %s', (change, reason) => expect(autoTransferBlockReason({ ...base, ...(change as object) })).toBe(reason));
});
