import { useEffect, useState } from 'preact/hooks';
import type { IconName } from '../ui/icons';
import type { Theme } from '../state/preferences';

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

const kIcons: Record<Theme, IconName> = { system: 'auto', light: 'sun', dark: 'moon' };

export function themeButton(theme: Theme): { name: string; tooltip: string; icon: IconName } {
  const name = `Theme: ${theme}`;
  return { name, tooltip: `${name} · click to change`, icon: kIcons[theme] };
}

/**
 * A number that changes whenever the colours of the tokens may have changed: when data-theme
 * changes or the system colour scheme does. Canvas screens read the token colours again then.
 */
export function useThemeRevision(): number {
  const [revision, setRevision] = useState(0);
  useEffect(() => {
    const bump = () => setRevision((n) => n + 1);
    const observer = new MutationObserver(bump);
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    const scheme = window.matchMedia?.('(prefers-color-scheme: dark)');
    scheme?.addEventListener('change', bump);
    return () => {
      observer.disconnect();
      scheme?.removeEventListener('change', bump);
    };
  }, []);
  return revision;
}

/** The current value of a theme token, such as "--kvo-canvas-bg". */
export function tokenValue(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}
