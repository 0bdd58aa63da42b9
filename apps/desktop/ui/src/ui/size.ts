// Byte sizes as the settings dialog shows them: 512 B, 1.0 KB, 1.5 KB, 10 KB … up to TB.
const kUnits = ['KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number): string {
  if (!(bytes >= 1024)) return `${Math.max(0, Math.floor(Number.isFinite(bytes) ? bytes : 0))} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < kUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = value < 10 ? value.toFixed(1) : Math.round(value).toString();
  return `${shown} ${kUnits[unit]}`;
}
