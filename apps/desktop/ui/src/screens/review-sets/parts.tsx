// The pieces the three review-set dialogs share: the modal frame, choices, fields and the
// assignee chooser.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import type { Contributor, ReviewSet } from '../../bridge/types';
import { useModalFocus } from '../../ui/focus-trap';
import { useShell } from '../../shell/shell-context';
import { cx, IconButton, Select, TextInput } from '../../ui';
import { contributorName } from '../dashboard/model';
import type { AssigneeChoice } from './model';
import './review-sets.css';

let nextId = 0;
export const useFieldId = (prefix: string) => useState(() => `${prefix}-${++nextId}`)[0];

export function DialogFrame({
  title,
  subtitle,
  testId,
  onClose,
  closeOnBackdrop = true,
  error,
  footer,
  children,
}: {
  title: string;
  subtitle?: ComponentChildren;
  testId: string;
  onClose: () => void;
  closeOnBackdrop?: boolean;
  error: string | null;
  footer?: ComponentChildren;
  children?: ComponentChildren;
}) {
  const card = useRef<HTMLDivElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const titleId = useFieldId('rs-title');
  useModalFocus(card, heading, onClose);
  return (
    <div
      class="kvo-modal-backdrop"
      data-testid={`${testId}-backdrop`}
      onClick={(event) => {
        if (closeOnBackdrop && event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={card} class="kvo-modal-card rs-card" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId}>
        <header class="rs-head">
          <div>
            <h2 id={titleId} ref={heading} tabIndex={-1}>
              {title}
            </h2>
            {subtitle ? <p class="rs-muted">{subtitle}</p> : null}
          </div>
          <IconButton icon="close" label="Close" onClick={onClose} />
        </header>
        {error ? (
          <p class="rs-alert" role="alert" data-testid={`${testId}-error`}>
            {error}
          </p>
        ) : null}
        <div class="rs-body">{children}</div>
        {footer ? <footer class="rs-foot">{footer}</footer> : null}
      </div>
    </div>
  );
}

export interface ChoiceOption<V extends string> {
  value: V;
  label: string;
  disabled?: boolean;
  warning?: boolean;
}

/** A group of radio buttons. */
export function Choices<V extends string>({
  label,
  options,
  value,
  disabled,
  onChange,
}: {
  label: string;
  options: ChoiceOption<V>[];
  value: V;
  disabled?: boolean;
  onChange: (value: V) => void;
}) {
  const name = useFieldId('rs-choice');
  return (
    <fieldset class="rs-choices" disabled={disabled}>
      <legend>{label}</legend>
      {options.map((option) => (
        <label key={option.value} class={cx('rs-choice', option.warning && 'rs-warning')}>
          <input
            type="radio"
            name={name}
            value={option.value}
            checked={value === option.value}
            disabled={option.disabled}
            onChange={() => onChange(option.value)}
          />
          <span>{option.label}</span>
        </label>
      ))}
    </fieldset>
  );
}

export function Field({ label, children, hint }: { label: string; children: (id: string) => ComponentChildren; hint?: ComponentChildren }) {
  const id = useFieldId('rs-field');
  return (
    <div class="rs-field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
      {hint ? <p class="rs-hint">{hint}</p> : null}
    </div>
  );
}

export const inputText = (event: Event) => (event.currentTarget as HTMLInputElement).value;

/** The contributors a reviewer can be chosen from, with an assignee that is no longer among them. */
export function useReviewers(extra?: ReviewSet | null): { userId: string; name: string }[] {
  const shell = useShell();
  const identity = shell.state.identity;
  const contributors: Contributor[] = shell.data.stats.value?.contributors ?? [];
  const people = contributors.map((person) => ({ userId: person.userId, name: contributorName(person, identity) }));
  if (extra?.assignee && !people.some((person) => person.userId === extra.assignee)) {
    people.push({ userId: extra.assignee, name: extra.assigneeName?.trim() || contributorName({ userId: extra.assignee }, identity) });
  }
  return people;
}

/** "Active Contributor" (a chooser) or "Offline Collaborator / Custom Name" (free text). */
export function AssigneeField({
  choice,
  reviewers,
  disabled,
  onChange,
}: {
  choice: AssigneeChoice;
  reviewers: { userId: string; name: string }[];
  disabled?: boolean;
  onChange: (choice: AssigneeChoice) => void;
}) {
  return (
    <div class="rs-field">
      <Choices
        label="Assignee"
        value={choice.mode}
        disabled={disabled}
        options={[
          { value: 'contributor', label: 'Active Contributor' },
          { value: 'custom', label: 'Offline Collaborator / Custom Name' },
        ]}
        onChange={(mode) => onChange({ ...choice, mode })}
      />
      {choice.mode === 'contributor' ? (
        <Select
          aria-label="Active Contributor"
          value={choice.userId}
          disabled={disabled}
          onChange={(event) => onChange({ ...choice, userId: event.currentTarget.value })}
        >
          <option value="">Unassigned (Open for anyone)</option>
          {reviewers.map((person) => (
            <option key={person.userId} value={person.userId}>
              {person.name}
            </option>
          ))}
        </Select>
      ) : (
        <TextInput
          aria-label="Offline Collaborator / Custom Name"
          value={choice.customName}
          disabled={disabled}
          onInput={(event) => onChange({ ...choice, customName: inputText(event) })}
        />
      )}
    </div>
  );
}

export interface RangeText {
  from: string;
  to: string;
}

/** The "From" and "To" fields of a range, with the check's complaint under them. */
export function RangeFields({
  fromLabel,
  toLabel,
  value,
  problem,
  disabled,
  onChange,
}: {
  fromLabel: string;
  toLabel: string;
  value: RangeText;
  problem: string | null;
  disabled?: boolean;
  onChange: (value: RangeText) => void;
}) {
  return (
    <>
      <div class="rs-range">
        <Field label={fromLabel}>
          {(id) => (
            <TextInput id={id} inputMode="numeric" value={value.from} disabled={disabled} onInput={(e) => onChange({ ...value, from: inputText(e) })} />
          )}
        </Field>
        <Field label={toLabel}>
          {(id) => (
            <TextInput id={id} inputMode="numeric" value={value.to} disabled={disabled} onInput={(e) => onChange({ ...value, to: inputText(e) })} />
          )}
        </Field>
      </div>
      {problem ? <p class="rs-muted">{problem}</p> : null}
    </>
  );
}
