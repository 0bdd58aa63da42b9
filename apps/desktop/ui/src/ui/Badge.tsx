import type { ComponentChildren, JSX } from 'preact';
import { cx, toneClass, type Tone } from './tone';

export const formatCount = (n: number) => n.toLocaleString();

export interface BadgeProps {
  tone?: Tone;
  appearance?: 'filled' | 'outline' | 'dot';
  title?: string;
  children?: ComponentChildren;
}

export function Badge({ tone = 'neutral', appearance = 'filled', title, children }: BadgeProps) {
  return (
    <span class={cx('kvo-badge', `kvo-badge-${appearance}`, toneClass(tone))} title={title}>
      {appearance === 'dot' ? <span class="kvo-badge-marker" aria-hidden="true" /> : null}
      {children}
    </span>
  );
}

export interface ChipProps {
  tone?: Tone;
  pressed?: boolean;
  count?: number;
  disabled?: boolean;
  title?: string;
  onClick?: () => void;
  children?: ComponentChildren;
}

export function Chip({ tone = 'neutral', pressed = false, count, disabled, title, onClick, children }: ChipProps) {
  return (
    <button
      type="button"
      class={cx('kvo-chip', toneClass(tone))}
      aria-pressed={pressed ? 'true' : 'false'}
      disabled={disabled}
      title={title}
      onClick={onClick}
    >
      <span class="kvo-chip-label">{children}</span>
      {count !== undefined ? <span class="kvo-chip-count">{formatCount(count)}</span> : null}
    </button>
  );
}

export function Kbd({ children, subtle }: { children?: ComponentChildren; subtle?: boolean }) {
  return (
    <kbd class={cx('kvo-kbd', subtle && 'kvo-kbd-subtle')} aria-hidden="true">
      {children}
    </kbd>
  );
}

export function ColorSwatch({ color, size = 'md' }: { color: string; size?: 'md' | 'sm' }) {
  return <span class={cx('kvo-swatch', `kvo-swatch-${size}`)} style={{ background: color }} aria-hidden="true" />;
}

export function TextInput({ class: className, ...rest }: JSX.InputHTMLAttributes<HTMLInputElement>) {
  return <input {...rest} class={cx('kvo-input', className as string | undefined)} />;
}

export function Select({ class: className, children, ...rest }: JSX.SelectHTMLAttributes<HTMLSelectElement>) {
  return (
    <select {...rest} class={cx('kvo-select', className as string | undefined)}>
      {children}
    </select>
  );
}
