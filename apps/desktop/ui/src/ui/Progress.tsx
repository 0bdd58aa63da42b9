import { formatCount } from './Badge';
import { cx, toneClass, type Tone } from './tone';

/** value ÷ max as a percentage held between 0 and 100; 0 when max is 0 or less. */
export function progressPercent(value: number, max: number): number {
  if (!(max > 0) || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, (value / max) * 100));
}

export interface ProgressBarProps {
  value: number;
  max: number;
  tone?: Tone;
  label: string;
  size?: 'md' | 'sm';
}

export function ProgressBar({ value, max, tone = 'accent', label, size = 'md' }: ProgressBarProps) {
  const percent = progressPercent(value, max);
  return (
    <div
      class={cx('kvo-progress', `kvo-progress-${size}`, toneClass(tone))}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(percent)}
    >
      <div class="kvo-progress-fill" data-motion="essential" style={{ width: `${percent}%` }} />
    </div>
  );
}

export interface Segment {
  key: string;
  label: string;
  value: number;
  tone: Tone;
}

export function StackedProgress({ segments, total, label }: { segments: Segment[]; total: number; label: string }) {
  return (
    <div class="kvo-stacked" role="img" aria-label={label}>
      {segments
        .filter((segment) => segment.value > 0)
        .map((segment) => (
          <div
            key={segment.key}
            class={cx('kvo-stacked-segment', toneClass(segment.tone))}
            style={{ width: `${progressPercent(segment.value, total)}%` }}
            title={`${segment.label}: ${formatCount(segment.value)}`}
          />
        ))}
    </div>
  );
}
