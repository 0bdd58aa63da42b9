import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport, flush } from '../../bridge/fake-transport';
import { setTransport } from '../../bridge/wire';
import { ResetControl } from './ResetControl';

let host: HTMLElement;
let fake: FakeTransport;
let done: number;
let failed: string[];

const settle = () =>
  act(async () => {
    for (let i = 0; i < 4; i++) await flush();
  });
const q = (selector: string) => host.querySelector<HTMLElement>(selector);
const button = (text: string) => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text);
const press = async (text: string) => {
  await act(() => button(text)!.click());
  await settle();
};

beforeEach(async () => {
  done = 0;
  failed = [];
  fake = new FakeTransport().install();
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<ResetControl onResetDone={() => done++} onResetFailed={(t) => failed.push(t)} />, host));
  await act(() => q('[aria-label="Reset Kestrova"]')!.click());
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
});

describe('the reset control', () => {
  it('resets after confirmation', async () => {
    fake.on('app_reset_to_fresh_install', () => null);
    expect(q('#reset-title')?.textContent).toBe('Reset Kestrova to Fresh Install?');
    await press('Reset Kestrova');
    expect(fake.callsOf('app_reset_to_fresh_install')[0]?.args).toEqual({ discardUnsent: false });
    expect(done).toBe(1);
    expect(q('[data-testid="reset-dialog"]')).toBeNull();
  });

  it('asks again before discarding unsent work', async () => {
    fake.on('app_reset_to_fresh_install', (args) => {
      if (args.discardUnsent) return null;
      throw {
        code: 'sync.unsent_work',
        message: 'these local copies may hold changes that were never sent: /share/a, /share/b',
        correlationId: 'c',
      };
    });
    await press('Reset Kestrova');
    expect(q('[data-testid="reset-unsent"]')?.textContent).toBe(
      'Unsent work would be lost: these local copies may hold changes that were never sent: /share/a, /share/b. Open each copy and send its changes first, or reset anyway to discard them.',
    );
    expect(done).toBe(0);
    await press('Discard and reset');
    expect(fake.callsOf('app_reset_to_fresh_install')[1]?.args).toEqual({ discardUnsent: true });
    expect(done).toBe(1);
  });

  it('reports any other failure to its host', async () => {
    fake.on('app_reset_to_fresh_install', () => {
      throw { code: 'app.project_open', message: 'close the open project before resetting Kestrova', correlationId: 'c' };
    });
    await press('Reset Kestrova');
    expect(failed).toEqual(['Reset failed: close the open project before resetting Kestrova']);
    expect(q('[data-testid="reset-dialog"]')).toBeNull();
  });

  it('cancels without calling anything', async () => {
    await press('Cancel');
    expect(fake.calls).toHaveLength(0);
    expect(q('[data-testid="reset-dialog"]')).toBeNull();
  });
});
