export const kTones = ['neutral', 'accent', 'ok', 'warning', 'danger', 'muted'] as const;
export type Tone = (typeof kTones)[number];

export const toneClass = (tone: Tone) => `kvo-tone-${tone}`;

/** Joins class names, skipping empty ones. */
export function cx(...names: (string | false | null | undefined)[]): string {
  return names.filter(Boolean).join(' ');
}
