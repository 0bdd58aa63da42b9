import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { initialViewState, viewReducer } from '../state/view-state';
import { Toast } from './Toast';

describe('the toast', () => {
  it('runs its action once and closes', () => {
    const host = document.createElement('div');
    const seen: string[] = [];
    act(() => render(<Toast text="Needs a model." action={{ label: 'Open', run: () => seen.push('run') }} onDismiss={() => seen.push('dismiss')} />, host));
    expect(host.querySelector('[data-testid="toast"]')!.textContent).toBe('Needs a model.Open');
    act(() => host.querySelector<HTMLButtonElement>('[data-testid="toast-action"]')!.click());
    expect(seen).toEqual(['dismiss', 'run']);
    act(() => render(<Toast text="Saved." />, host));
    expect(host.querySelector('[data-testid="toast-action"]')).toBeNull();
    render(null, host);
  });

  it('forgets the action with its text, and a plain toast carries none', () => {
    let state = viewReducer(initialViewState({} as never), { type: 'toast', text: 'a', action: { label: 'x', run: () => {} } });
    expect(state.toastAction?.label).toBe('x');
    state = viewReducer(state, { type: 'toast', text: 'b' });
    expect(state.toastAction).toBeNull();
    state = viewReducer(viewReducer(state, { type: 'toast', text: 'c', action: { label: 'y', run: () => {} } }), { type: 'toast', text: null });
    expect([state.toast, state.toastAction]).toEqual([null, null]);
  });
});
