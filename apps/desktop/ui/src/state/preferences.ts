// Small interface preferences kept in local storage under "kestrova.ui.{name}".
import { readText, writeText } from './storage';

export const kPreferencePrefix = 'kestrova.ui.';

export const kThemes = ['system', 'light', 'dark'] as const;
export type Theme = (typeof kThemes)[number];

const kNextTheme: Record<Theme, Theme> = { system: 'light', light: 'dark', dark: 'system' };
/** The theme button's cycle: system, light, dark, system. */
export const nextTheme = (theme: Theme): Theme => kNextTheme[theme];

export const kTools = ['select', 'pan', 'box', 'obb', 'polygon', 'brush', 'keypoints', 'smart'] as const;
export type Tool = (typeof kTools)[number];

type Rule<T> = { kind: 'choice'; choices: readonly T[]; fallback: T } | { kind: 'number' | 'boolean'; fallback: T };

const choice = <T extends string>(choices: readonly T[], fallback: T): Rule<T> => ({ kind: 'choice', choices, fallback });
const number = (fallback: number): Rule<number> => ({ kind: 'number', fallback });
const boolean = (fallback: boolean): Rule<boolean> => ({ kind: 'boolean', fallback });

export const kPreferences = {
  theme: choice<Theme>(kThemes, 'system'),
  tool: choice<Tool>(kTools, 'select'),
  brushRadius: number(12),
  smartCoarseness: number(2),
  brushAutoClean: boolean(true),
  datasetPanelPinned: boolean(false),
  showFilmstrip: boolean(true),
  showInspector: boolean(true),
};

type Preferences = typeof kPreferences;
export type PreferenceName = keyof Preferences;
export type PreferenceValue<N extends PreferenceName> = Preferences[N] extends Rule<infer T> ? T : never;

function parse<T>(rule: Rule<T>, text: string | null): T {
  if (text === null) return rule.fallback;
  switch (rule.kind) {
    case 'boolean':
      if (text === 'true') return true as T;
      if (text === 'false') return false as T;
      return rule.fallback;
    case 'number': {
      const value = text.trim() === '' ? NaN : Number(text);
      return (Number.isFinite(value) ? value : rule.fallback) as T;
    }
    case 'choice':
      return (rule.choices as readonly unknown[]).includes(text) ? (text as T) : rule.fallback;
  }
}

export function readPreference<N extends PreferenceName>(name: N): PreferenceValue<N> {
  const rule = kPreferences[name] as Rule<PreferenceValue<N>>;
  return parse(rule, readText(kPreferencePrefix + name));
}

export function writePreference<N extends PreferenceName>(name: N, value: PreferenceValue<N>): void {
  writeText(kPreferencePrefix + name, String(value));
}
