import { Kbd } from './Badge';
import { cx, toneClass, type Tone } from './tone';

export interface SegmentOption<V extends string> {
  value: V;
  label: string;
  tone?: Tone;
  title?: string;
  shortcut?: string;
}

export interface SegmentedControlProps<V extends string> {
  options: SegmentOption<V>[];
  value: V;
  label: string;
  wrap?: boolean;
  size?: 'md' | 'sm';
  onChange: (value: V) => void;
}

export function SegmentedControl<V extends string>({
  options,
  value,
  label,
  wrap,
  size = 'md',
  onChange,
}: SegmentedControlProps<V>) {
  return (
    <div class={cx('kvo-segmented', `kvo-segmented-${size}`, wrap && 'kvo-segmented-wrap')} role="group" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          class={cx('kvo-segmented-option', option.tone && toneClass(option.tone))}
          aria-pressed={option.value === value ? 'true' : 'false'}
          title={option.title ?? (option.shortcut ? `Shortcut: ${option.shortcut}` : undefined)}
          onClick={() => onChange(option.value)}
        >
          <span>{option.label}</span>
          {option.shortcut ? <Kbd subtle>{option.shortcut}</Kbd> : null}
        </button>
      ))}
    </div>
  );
}
