import type { ComponentChildren, JSX } from 'preact';
import { Icon, type IconName } from './icons';
import { cx } from './tone';

export type ButtonVariant = 'primary' | 'secondary' | 'quiet' | 'danger';

export interface ButtonProps extends Omit<JSX.HTMLAttributes<HTMLButtonElement>, 'icon' | 'size' | 'loading'> {
  variant?: ButtonVariant;
  size?: 'md' | 'sm';
  icon?: IconName;
  block?: boolean;
  loading?: boolean;
  disabled?: boolean;
  type?: 'button' | 'submit' | 'reset';
  children?: ComponentChildren;
}

export function Spinner({ size = 14 }: { size?: number }) {
  return (
    <span
      class="kvo-spinner"
      data-motion="essential"
      aria-hidden="true"
      style={{ width: `${size}px`, height: `${size}px` }}
    />
  );
}

const hasLabel = (children: ComponentChildren) =>
  children !== undefined && children !== null && children !== false && children !== '';

export function Button({
  variant = 'secondary',
  size = 'md',
  icon,
  block,
  loading,
  disabled,
  type = 'button',
  children,
  class: className,
  ...rest
}: ButtonProps) {
  const labelled = hasLabel(children);
  return (
    <button
      {...rest}
      type={type}
      class={cx(
        'kvo-button',
        `kvo-button-${variant}`,
        `kvo-button-${size}`,
        block && 'kvo-button-block',
        !labelled && 'kvo-button-icon-only',
        loading && 'kvo-button-loading',
        className as string | undefined,
      )}
      disabled={disabled || loading}
      aria-busy={loading ? 'true' : undefined}
    >
      {loading ? <Spinner /> : icon ? <Icon name={icon} size={size === 'sm' ? 15 : 18} /> : null}
      {labelled ? <span class="kvo-button-label">{children}</span> : null}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonProps, 'icon' | 'children' | 'title'> {
  icon: IconName;
  label: string;
  title?: string;
}

export function IconButton({ icon, label, title, variant = 'quiet', ...rest }: IconButtonProps) {
  return <Button {...rest} variant={variant} icon={icon} aria-label={label} title={title ?? label} />;
}
