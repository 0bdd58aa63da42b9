import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Button } from './Button';
import { Chip } from './Badge';
import { infoTipSide, placeFloating } from './floating';
import { InfoTip } from './InfoTip';
import { overflowTriggerName } from './OverflowMenu';
import { ProgressBar, StackedProgress } from './Progress';
import { ReviewStatusBadge } from './ReviewStatusBadge';
import { SegmentedControl } from './SegmentedControl';

let host: HTMLElement;
function mount(node: preact.ComponentChild) {
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() => render(node, host));
  return host;
}
afterEach(() => {
  act(() => render(null, host));
  host.remove();
  vi.useRealTimers();
});

describe('progress', () => {
  const cases = [
    { value: 5, max: 0, width: '0%', now: '0' },
    { value: 150, max: 100, width: '100%', now: '100' },
    { value: -3, max: 10, width: '0%', now: '0' },
    { value: 1, max: 4, width: '25%', now: '25' },
  ];
  for (const c of cases) {
    it(`${c.value} of ${c.max}`, () => {
      const el = mount(<ProgressBar value={c.value} max={c.max} label="Import" />);
      const bar = el.querySelector('[role="progressbar"]')!;
      expect(bar.getAttribute('aria-label')).toBe('Import');
      expect(bar.getAttribute('aria-valuenow')).toBe(c.now);
      expect((el.querySelector('.kvo-progress-fill') as HTMLElement).style.width).toBe(c.width);
    });
  }

  it('a stacked bar leaves out empty segments and titles the others', () => {
    const el = mount(
      <StackedProgress
        label="Review"
        total={10}
        segments={[
          { key: 'a', label: 'Approved', value: 6, tone: 'ok' },
          { key: 'b', label: 'Skipped', value: 0, tone: 'muted' },
          { key: 'c', label: 'Waiting', value: 4, tone: 'neutral' },
        ]}
      />,
    );
    const segments = [...el.querySelectorAll<HTMLElement>('.kvo-stacked-segment')];
    expect(segments.map((s) => [s.title, s.style.width])).toEqual([
      ['Approved: 6', '60%'],
      ['Waiting: 4', '40%'],
    ]);
    expect(el.querySelector('[role="img"]')?.getAttribute('aria-label')).toBe('Review');
  });
});

describe('buttons', () => {
  it('a button without a label is icon-only', () => {
    const el = mount(<Button icon="trash" aria-label="Delete" />);
    const button = el.querySelector('button')!;
    expect(button.className).toContain('kvo-button-icon-only');
    expect(button.getAttribute('type')).toBe('button');
  });

  it('a loading button is disabled, busy and cannot be pressed', () => {
    const onClick = vi.fn();
    const el = mount(
      <Button variant="primary" icon="commit" loading onClick={onClick}>
        Commit
      </Button>,
    );
    const button = el.querySelector('button')!;
    button.click();
    expect(onClick).not.toHaveBeenCalled();
    expect(button.disabled).toBe(true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.querySelector('.kvo-spinner')).not.toBeNull();
    expect(button.querySelector('.kvo-icon')).toBeNull();
    expect(button.className).toContain('kvo-button-loading');
  });

  it('a chip exposes its pressed state and count', () => {
    const el = mount(
      <Chip pressed count={1234}>
        Blurry
      </Chip>,
    );
    expect(el.querySelector('button')?.getAttribute('aria-pressed')).toBe('true');
    expect(el.querySelector('.kvo-chip-count')?.textContent).toBe((1234).toLocaleString());
  });

  it('a segmented control presses the current value and reports choices', () => {
    const onChange = vi.fn();
    const el = mount(
      <SegmentedControl
        label="Tool"
        value="box"
        onChange={onChange}
        options={[
          { value: 'select', label: 'Select', shortcut: 'V' },
          { value: 'box', label: 'Box', title: 'Draw boxes' },
        ]}
      />,
    );
    const [select, box] = [...el.querySelectorAll('button')];
    expect(el.querySelector('[role="group"]')?.getAttribute('aria-label')).toBe('Tool');
    expect([select?.getAttribute('aria-pressed'), box?.getAttribute('aria-pressed')]).toEqual(['false', 'true']);
    expect([select?.title, box?.title]).toEqual(['Shortcut: V', 'Draw boxes']);
    act(() => select!.click());
    expect(onChange).toHaveBeenCalledWith('select');
  });

  it('names the overflow trigger by its count', () => {
    expect([1, 3].map(overflowTriggerName)).toEqual(['1 more control', '3 more controls']);
  });
});

describe('review status badge', () => {
  it('shows an unknown status as unreviewed', () => {
    const el = mount(<ReviewStatusBadge status="archived" showShortcut />);
    const badge = el.querySelector('[role="status"]')!;
    expect(badge.getAttribute('aria-label')).toBe('Review status: Unreviewed (Q)');
    expect(badge.textContent).toContain('Unreviewed');
  });

  it('blooms for 500 ms after a change', () => {
    vi.useFakeTimers();
    const el = mount(<ReviewStatusBadge status="inReview" />);
    const badge = () => el.querySelector('[role="status"]')!;
    expect(badge().className).not.toContain('is-changing');
    act(() => render(<ReviewStatusBadge status="approved" />, host));
    expect(badge().className).toContain('is-changing');
    expect(badge().getAttribute('title')).toBe('Review status: Approved');
    act(() => {
      vi.advanceTimersByTime(500);
    });
    expect(badge().className).not.toContain('is-changing');
  });
});

describe('floating placement', () => {
  const anchor = { top: 100, left: 50, right: 80, bottom: 120, height: 20 };
  const viewport = { width: 1000, height: 800 };
  it('places each side from the anchor', () => {
    expect(placeFloating('bottom', anchor, viewport)).toEqual({ top: 124, left: 50 });
    expect(placeFloating('bottom-end', anchor, viewport)).toEqual({ top: 124, right: 920 });
    expect(placeFloating('bottom-end', { ...anchor, right: 996 }, viewport)).toEqual({ top: 124, right: 8 });
    expect(placeFloating('top', anchor, viewport)).toEqual({ bottom: 704, right: 920 });
    expect(placeFloating('right', anchor, viewport)).toMatchObject({ top: 110, left: 89 });
    expect(infoTipSide(anchor, 1000)).toBe('bottom');
    expect(infoTipSide({ ...anchor, left: 500 }, 1000)).toBe('bottom-end');
  });

  it('an info tip pins on click and closes on Escape', () => {
    const el = mount(<InfoTip label="Scope" content="What the list shows" />);
    const button = el.querySelector('button')!;
    expect(button.getAttribute('aria-label')).toBe('About Scope');
    act(() => button.click());
    expect(button.getAttribute('aria-expanded')).toBe('true');
    expect(document.body.querySelector('.kvo-infotip')?.textContent).toBe('What the list shows');
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(button.getAttribute('aria-expanded')).toBe('false');
  });
});
