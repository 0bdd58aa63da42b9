// What the settings dialog sends for what the user typed, and the effective values the editor
// uses where a project leaves a setting to the application.
import { kFormats } from '../../bridge/formats';
import type { AppSettings, ProjectSettings } from '../../bridge/types';

export type BrushOutput = 'mask' | 'polygon' | 'box' | 'orientedBox';

export const kBrushOutputs: { value: BrushOutput; label: string; hint: string }[] = [
  {
    value: 'mask',
    label: 'Raster mask',
    hint: 'Keeps every painted pixel. Lossless, and the only option that stays directly editable with the brush.',
  },
  {
    value: 'polygon',
    label: 'Polygon',
    hint: 'Traces the mask outline and simplifies it. What YOLO segmentation and COCO polygon exports want.',
  },
  { value: 'box', label: 'Bounding box', hint: 'The tight axis-aligned box around the painted area.' },
  { value: 'orientedBox', label: 'Oriented box', hint: 'The minimum-area rotated box around the painted area.' },
];

export const kConvertedStrokeNote =
  'The stroke is still painted as a mask and converted when you finish, so undo takes you back in one step.';

export const kExportFormats: { value: string; label: string }[] = kFormats.map((f) => ({ value: f.id, label: f.shortLabel }));

const isBrushOutput = (value: unknown): value is BrushOutput =>
  kBrushOutputs.some((choice) => choice.value === value);

export const brushOutputHint = (value: BrushOutput) => kBrushOutputs.find((c) => c.value === value)!.hint;

/** The name inside "App default (…)": "oriented box" for orientedBox, else the value itself. */
export const appDefaultName = (value: BrushOutput) => (value === 'orientedBox' ? 'oriented box' : value);

export function appBrushOutput(app: AppSettings | null): BrushOutput {
  const value = app?.defaultBrushOutput;
  return isBrushOutput(value) ? value : 'mask';
}

export function effectiveBrushOutput(project: ProjectSettings | null, app: AppSettings | null): BrushOutput {
  const value = project?.brushOutput;
  return isBrushOutput(value) ? value : appBrushOutput(app);
}

const numberOr = (value: unknown, fallback: number) => (typeof value === 'number' ? value : fallback);

export function effectiveTolerance(project: ProjectSettings | null, app: AppSettings | null): number {
  return numberOr(project?.maskSimplificationTolerance, numberOr(app?.defaultMaskSimplificationTolerance, 2));
}

/** The typed text as the number field's rule sees it: empty text is 0, like the number input. */
export const typedNumber = (text: string) => (text.trim() === '' ? 0 : Number(text));

export type SendRule = 'finite' | 'positive' | 'notNegative' | 'atLeast128' | 'always';

/** The value to send for the typed text, or null when the field's rule holds it back. */
export function numberToSend(text: string, rule: SendRule): number | null {
  const n = typedNumber(text);
  switch (rule) {
    case 'always':
      return Number.isFinite(n) ? n : 0;
    case 'finite':
      return Number.isFinite(n) ? n : null;
    case 'positive':
      return Number.isFinite(n) && n > 0 ? n : null;
    case 'notNegative':
      return Number.isFinite(n) && n >= 0 ? n : null;
    case 'atLeast128':
      return Number.isFinite(n) && n >= 128 ? n : null;
  }
}

export const kDefaultNodataTolerance = 12;

export const effectiveNodataTolerance = (project: ProjectSettings | null) =>
  numberOr(project?.nodataTolerance, kDefaultNodataTolerance);

/** Above this share of the image, a nodata rule is likely to match real imagery. */
export const kCoverageWarningShare = 0.9;

const kPercent = new Intl.NumberFormat(undefined, { style: 'percent', minimumFractionDigits: 1, maximumFractionDigits: 1 });

/** How much of the current image the nodata rule matches, with the warning for nearly all of it. */
export function coverageText(share: number): string {
  const text = `${kPercent.format(share)} of the current image matches this rule.`;
  return share > kCoverageWarningShare ? `${text} That is almost all of it — this is likely matching real imagery.` : text;
}

/** The colour tolerance sent: the nearest whole number, at most 64. */
export const toleranceToSend = (n: number) => Math.min(64, Math.round(n));

/**
 * What typing into the nodata colour field saves: `undefined` (the key unset) for empty text,
 * the text for "#" and up to six hex digits, and null (nothing saved) for anything else.
 */
export function nodataColorToSend(text: string): string | undefined | null {
  if (text === '') return undefined;
  return /^#[0-9a-fA-F]{0,6}$/.test(text) ? text : null;
}

export type ThemeChoice = 'system' | 'light' | 'dark';
export const kThemeLabels: Record<ThemeChoice, string> = { system: 'Follow the system', light: 'Light', dark: 'Dark' };

/** "Device:" shows the first 12 characters of the device id and an ellipsis. */
export const shortDeviceId = (deviceId: string) => `${deviceId.slice(0, 12)}…`;
