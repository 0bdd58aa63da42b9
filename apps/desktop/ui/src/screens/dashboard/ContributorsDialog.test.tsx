import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Contributor } from '../../bridge/types';
import { ContributorsDialog } from './ContributorsDialog';

const people: Contributor[] = [
  { userId: 'u1', displayName: 'Ada', eventCount: 3, lastActiveAt: '2026-12-01T10:00:00Z', isLive: false },
  { userId: 'u2', displayName: 'Bob', eventCount: 9, lastActiveAt: '2026-12-02T10:00:00Z', isLive: true },
];

describe('the contributors dialog', () => {
  const host = document.createElement('div');
  document.body.append(host);
  afterEach(() => render(null, host));

  it('starts on the close button and keeps the focus where it is when the sort changes', async () => {
    await act(() => render(<ContributorsDialog contributors={people} identity={null} onClose={vi.fn()} />, host));
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close contributors');
    const edits = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Edits')!;
    edits.focus();
    await act(() => edits.click());
    expect(host.querySelector('tbody tr')?.textContent).toContain('Bob');
    expect(document.activeElement).toBe(edits);
  });
});
