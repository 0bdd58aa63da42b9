// The rows of the settings dialog: a labelled control with its hint and unit.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { cx } from '../../ui';
import { numberToSend, typedNumber, type SendRule } from './rules';

let nextId = 0;
const useFieldId = () => useState(() => `settings-field-${++nextId}`)[0];

export function Section({ title, note, children }: { title: string; note?: string; children?: ComponentChildren }) {
  return (
    <section class="settings-section">
      <h4 class="settings-section-title">{title}</h4>
      {note ? <p class="settings-section-note">{note}</p> : null}
      <div class="settings-section-body">{children}</div>
    </section>
  );
}

export function Row({
  label,
  hint,
  htmlFor,
  class: className,
  children,
}: {
  label: string;
  hint?: ComponentChildren;
  htmlFor?: string;
  class?: string;
  children?: ComponentChildren;
}) {
  return (
    <div class={cx('settings-row', className)}>
      <div class="settings-row-label">
        <label htmlFor={htmlFor}>{label}</label>
        {hint ? <p class="settings-row-hint">{hint}</p> : null}
      </div>
      <div class="settings-row-control">{children}</div>
    </div>
  );
}

export interface NumberRowProps {
  label: string;
  hint?: ComponentChildren;
  value: number | undefined;
  min: number;
  max: number;
  step?: number;
  unit: string;
  rule: SendRule;
  onSend: (value: number) => void;
  class?: string;
  /** The field's own name, when it differs from the row's label. */
  ariaLabel?: string;
}

/** Keeps what the user typed; sends only what its rule lets through. */
export function NumberRow({
  label,
  hint,
  value,
  min,
  max,
  step = 1,
  unit,
  rule,
  onSend,
  class: className,
  ariaLabel,
}: NumberRowProps) {
  const id = useFieldId();
  const [text, setText] = useState(value === undefined ? '' : String(value));
  useEffect(() => {
    if (value !== undefined && typedNumber(text) !== value) setText(String(value));
    // Only a change from outside replaces the typed text.
  }, [value]);
  return (
    <Row label={label} hint={hint} htmlFor={id} class={className}>
      <input
        id={id}
        class="kvo-input settings-number"
        type="number"
        aria-label={ariaLabel}
        inputMode="decimal"
        min={min}
        max={max}
        step={step}
        value={text}
        onInput={(event) => {
          const typed = (event.target as HTMLInputElement).value;
          setText(typed);
          const sent = numberToSend(typed, rule);
          if (sent !== null) onSend(sent);
        }}
      />
      <span class="settings-unit">{unit}</span>
    </Row>
  );
}

export function SwitchRow({
  label,
  hint,
  checked,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  const id = useFieldId();
  return (
    <Row label={label} hint={hint} htmlFor={id}>
      <input
        id={id}
        class="settings-switch"
        type="checkbox"
        role="switch"
        checked={checked}
        aria-checked={checked ? 'true' : 'false'}
        onChange={(event) => onChange((event.target as HTMLInputElement).checked)}
      />
    </Row>
  );
}

export interface Choice<T> {
  value: T;
  label: string;
}

export function ChoiceButtons<T>({
  label,
  choices,
  active,
  onChoose,
}: {
  label: string;
  choices: Choice<T>[];
  active: T;
  onChoose: (value: T) => void;
}) {
  return (
    <div class="settings-choices" role="group" aria-label={label}>
      {choices.map((choice) => (
        <button
          key={String(choice.value)}
          type="button"
          class={cx('settings-choice', choice.value === active && 'settings-choice-active')}
          aria-pressed={choice.value === active ? 'true' : 'false'}
          onClick={() => onChoose(choice.value)}
        >
          {choice.label}
        </button>
      ))}
    </div>
  );
}
