import { useId } from 'preact/hooks';

/** The product mark; the same drawing as public/logo.svg. */
export function ProductMark({ size = 32 }: { size?: number }) {
  const id = useId();
  const gradient = `kvo-mark-g-${id}`;
  const glow = `kvo-mark-glow-${id}`;
  const cross = 'M17 17L47 47M47 17L17 47';
  return (
    <svg class="kvo-mark" width={size} height={size} viewBox="0 0 64 64" fill="none" role="img" aria-label="Kestrova logo">
      <defs>
        <linearGradient id={gradient} x1="10" y1="10" x2="54" y2="54" gradientUnits="userSpaceOnUse">
          <stop offset="0" stop-color="#4f8a8b" />
          <stop offset="1" stop-color="#7a5fb0" />
        </linearGradient>
        <filter id={glow} x="-20%" y="-20%" width="140%" height="140%">
          <feGaussianBlur stdDeviation="2.2" />
        </filter>
      </defs>
      <rect x="6" y="6" width="52" height="52" rx="12" stroke="#4f8a8b" stroke-opacity="0.55" stroke-width="2.5" stroke-dasharray="6 4.5" />
      <path d={cross} stroke={`url(#${gradient})`} stroke-width="5" stroke-linecap="round" opacity="0.45" filter={`url(#${glow})`} />
      <path d={cross} stroke={`url(#${gradient})`} stroke-width="4" stroke-linecap="round" />
      <g fill="#fff" stroke={`url(#${gradient})`} stroke-width="2.5">
        <circle cx="17" cy="17" r="4" />
        <circle cx="47" cy="17" r="4" />
        <circle cx="32" cy="32" r="4.5" />
        <circle cx="17" cy="47" r="4" />
        <circle cx="47" cy="47" r="4" />
      </g>
    </svg>
  );
}
