import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, FakeTransport, flush } from '../../bridge/fake-transport';
import type { ExportHistory, ExportRecord } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ExportHistoryCard } from './ExportHistoryCard';
import { record } from './testing';

let host: HTMLElement;
let fake: FakeTransport;

const history = (entries: ExportRecord[]): ExportHistory => ({ schemaVersion: 1, revision: 1, entries });
const settle = () => act(flush);
const card = () => host.querySelector<HTMLElement>('[data-testid="export-history"]');
const names = () => [...host.querySelectorAll('.kx-history-name')].map((el) => el.textContent);
const facts = () => [...host.querySelectorAll('.kx-history-facts')].map((el) => el.textContent);
const button = (label: string) => {
  const found = [...host.querySelectorAll('button')].find((b) => b.textContent === label || b.getAttribute('aria-label') === label);
  if (!found) throw new Error(`no button "${label}"`);
  return found;
};
const click = async (label: string) => {
  act(() => button(label).click());
  await settle();
};
const show = async (props: { projectId?: string; refresh?: number; preview?: number } = {}) => {
  act(() => render(<ExportHistoryCard projectId={props.projectId ?? 'prj_1'} refresh={props.refresh ?? 0} preview={props.preview} />, host));
  await settle();
};

beforeEach(() => {
  fake = new FakeTransport().install();
  host = document.createElement('div');
  document.body.appendChild(host);
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
});

describe('the export history card', () => {
  it('shows a preview of the entries with their facts and shows all on demand', async () => {
    fake.on('exports_history_list', () =>
      history([
        record('a', {
          name: '<b>coco8</b>',
          countsByClass: [1, 0, 2, 0, 0].map((n, i) => ({ classId: i, name: `c${i}`, annotationCount: n })),
          exportedByName: 'Ada',
        }),
        record('b', { seed: 7 }),
        record('c', {
          seed: 42,
          splitPlan: { train: 70, validation: 20, test: 10, seed: 42, groupBySourceFolder: false, duplicateSafe: false, trainCount: 6, validationCount: 1, testCount: 1 },
        }),
        record('d'),
      ]),
    );
    await show();
    expect(names()).toEqual(['<b>coco8</b>', 'export-b', 'export-c']);
    expect(host.querySelector('b')).toBeNull();
    expect(facts()[0]).toContain('2 of 5 classes');
    expect(facts()[0]).toContain('8 images');
    expect(facts()[0]).toContain('30 annotations');
    expect(facts().map((f) => f.match(/splits? [^f]*/)?.[0])).toEqual(['splits kept as they were', 'split seed 7', 'split 42 (70/20/10)']);
    expect(host.querySelector('.kvo-badge')?.getAttribute('title')).toBe('Identifies the exact settings this export used · yolo_detection · Ada');
    expect(host.querySelectorAll('.kvo-badge')[1]?.getAttribute('title')).toBe('Identifies the exact settings this export used · yolo_detection');
    expect(host.querySelector('.kx-history-name')?.getAttribute('title')).toBe('/out/export-a');
    expect(host.textContent).toContain('1 hour ago');
    await click('Show all 4');
    expect(names()).toHaveLength(4);
    await click('Show fewer');
    expect(names()).toHaveLength(3);
  });

  it('counts one of a kind in the singular', async () => {
    fake.on('exports_history_list', () =>
      history([record('one', { imageCount: 1, annotationCount: 1, countsByClass: [{ classId: 0, name: 'c0', annotationCount: 1 }] })]),
    );
    await show();
    const shown = [...host.querySelectorAll('.kx-history-facts > span')].map((el) => el.textContent);
    expect(shown.slice(0, 3)).toEqual(['1 image', '1 annotation', '1 of 1 class']);
  });

  it('says when nothing was exported and shows no toggle at the preview count', async () => {
    fake.on('exports_history_list', () => history([]));
    await show();
    expect(card()?.textContent).toBe('Nothing exported yet.');
    fake.on('exports_history_list', () => history([record('a'), record('b')]));
    await show({ refresh: 1, preview: 2 });
    expect(names()).toHaveLength(2);
    expect(host.textContent).not.toContain('Show all');
  });

  it('reports a failed read alone, or above the entries it keeps', async () => {
    fake.on('exports_history_list', () => {
      throw { code: 'exports.read_failed', message: 'disk gone', correlationId: 'c' };
    });
    await show();
    expect(card()?.textContent).toBe('Could not read the export history: disk gone');
    fake.on('exports_history_list', () => history([record('a')]));
    await show({ refresh: 1 });
    fake.on('exports_history_list', () => {
      throw { code: 'exports.read_failed', message: 'disk gone', correlationId: 'c' };
    });
    await show({ refresh: 2 });
    expect(host.querySelector('.kx-history-error')?.textContent).toBe('disk gone');
    expect(names()).toEqual(['export-a']);
  });

  it('forgets one record after confirming, disabling the buttons while the call runs; a failure keeps the entries', async () => {
    fake.on('exports_history_list', () => history([record('a'), record('b')]));
    await show();
    const answer = deferred<ExportHistory>();
    fake.on('exports_history_remove', () => answer.promise);
    await click('Forget the record of export-a');
    expect(host.textContent).toContain('Forget this record? The exported folder is not deleted.');
    expect(host.querySelector('[aria-label="Forget the record of export-a"]')).toBeNull();
    await click('Keep it');
    expect(host.textContent).not.toContain('Forget this record?');
    await click('Forget the record of export-a');
    await click('Forget it');
    expect(fake.callsOf('exports_history_remove').map((c) => c.args)).toEqual([{ id: 'a' }]);
    expect(button('Forget it').disabled).toBe(true);
    expect(button('Keep it').disabled).toBe(true);
    answer.resolve(history([record('b')]));
    await settle();
    expect(names()).toEqual(['export-b']);
    expect(host.textContent).not.toContain('Forget this record?');

    fake.on('exports_history_remove', () => {
      throw { code: 'exports.write_failed', message: 'read-only', correlationId: 'c' };
    });
    await click('Forget the record of export-b');
    await click('Forget it');
    expect(names()).toEqual(['export-b']);
    expect(host.querySelector('.kx-history-error')?.textContent).toBe('read-only');
  });

  it('forgets all after confirming', async () => {
    fake.on('exports_history_list', () => history([record('a'), record('b')])).on('exports_history_clear', () => history([]));
    await show();
    await click('Forget all');
    expect(host.textContent).toContain('Forget all 2? The exported folders are not deleted.');
    await click('Keep them');
    expect(host.textContent).not.toContain('Forget all 2?');
    await click('Forget all');
    await click('Forget all');
    expect(fake.callsOf('exports_history_clear')).toHaveLength(1);
    expect(card()?.textContent).toBe('Nothing exported yet.');
  });

  it('drops an answer that arrives after the project changed', async () => {
    const late = deferred<ExportHistory>();
    fake.on('exports_history_list', () => late.promise);
    await show({ projectId: 'prj_1' });
    fake.on('exports_history_list', () => history([record('new')]));
    await show({ projectId: 'prj_2' });
    late.resolve(history([record('old')]));
    await settle();
    expect(names()).toEqual(['export-new']);
    expect(fake.callsOf('exports_history_list')).toHaveLength(2);
  });
});
