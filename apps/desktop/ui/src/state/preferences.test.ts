import { afterEach, describe, expect, it } from 'vitest';
import { readPreference, writePreference, type PreferenceName } from './preferences';
import { readRememberedScope, rememberScope } from './scope-memory';
import { setKeyValueStore, type KeyValueStore } from './storage';

class MapStore implements KeyValueStore {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
}

afterEach(() => setKeyValueStore(undefined));

describe('interface preferences', () => {
  const cases: { name: PreferenceName; stored: string | null; read: unknown }[] = [
    { name: 'theme', stored: null, read: 'system' },
    { name: 'theme', stored: 'dark', read: 'dark' },
    { name: 'theme', stored: 'sepia', read: 'system' },
    { name: 'tool', stored: 'keypoints', read: 'keypoints' },
    { name: 'tool', stored: 'Box', read: 'select' },
    { name: 'brushRadius', stored: '20.5', read: 20.5 },
    { name: 'brushRadius', stored: 'Infinity', read: 12 },
    { name: 'brushRadius', stored: 'NaN', read: 12 },
    { name: 'brushRadius', stored: '', read: 12 },
    { name: 'smartCoarseness', stored: 'x', read: 2 },
    { name: 'showFilmstrip', stored: 'yes', read: true },
    { name: 'showFilmstrip', stored: 'false', read: false },
    { name: 'datasetPanelPinned', stored: 'true', read: true },
    { name: 'brushAutoClean', stored: 'TRUE', read: true },
    { name: 'showInspector', stored: 'false', read: false },
  ];
  for (const c of cases) {
    it(`${c.name} stored as ${JSON.stringify(c.stored)} reads as ${JSON.stringify(c.read)}`, () => {
      const store = new MapStore();
      if (c.stored !== null) store.setItem(`kestrova.ui.${c.name}`, c.stored);
      setKeyValueStore(store);
      expect(readPreference(c.name)).toBe(c.read);
    });
  }

  it('writes text forms under the prefix', () => {
    const store = new MapStore();
    setKeyValueStore(store);
    writePreference('theme', 'light');
    writePreference('brushRadius', 7.5);
    writePreference('showInspector', false);
    expect(Object.fromEntries(store.map)).toEqual({
      'kestrova.ui.theme': 'light',
      'kestrova.ui.brushRadius': '7.5',
      'kestrova.ui.showInspector': 'false',
    });
  });

  it('works with storage disabled or throwing', () => {
    setKeyValueStore(null);
    expect(readPreference('theme')).toBe('system');
    writePreference('theme', 'dark');
    setKeyValueStore({
      getItem: () => {
        throw new Error('SecurityError');
      },
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    });
    expect(readPreference('showFilmstrip')).toBe(true);
    expect(() => writePreference('showFilmstrip', false)).not.toThrow();
  });
});

describe('scope memory', () => {
  const cases: { stored: string; read: object | null }[] = [
    { stored: '{"reviewSetId":"rset_1","split":"train"}', read: { reviewSetId: 'rset_1', split: 'train' } },
    { stored: '{"status":"approved","reviewSetId":"","split":"dev","extra":1}', read: { status: 'approved' } },
    { stored: '{"status":"done","reviewSetId":7}', read: {} },
    { stored: 'not json', read: null },
    { stored: '[1,2]', read: null },
    { stored: 'null', read: null },
  ];
  for (const c of cases) {
    it(`reads ${c.stored}`, () => {
      const store = new MapStore();
      store.setItem('kestrova.scope.prj_1', c.stored);
      setKeyValueStore(store);
      expect(readRememberedScope('prj_1')).toEqual(c.read);
    });
  }

  it('remembers only the review set and split, absent fields omitted', () => {
    const store = new MapStore();
    setKeyValueStore(store);
    rememberScope('prj_1', { reviewSetId: '', split: 'test' });
    expect(store.getItem('kestrova.scope.prj_1')).toBe('{"split":"test"}');
    expect(readRememberedScope('prj_2')).toBeNull();
  });
});
