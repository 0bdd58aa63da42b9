import { useRef } from 'preact/hooks';
import { Icon } from '../ui/icons';
import { ProductMark } from '../ui/ProductMark';
import { useModalFocus } from '../ui/focus-trap';

export const kAboutSentence = 'Inspect, annotate, validate, and export computer-vision datasets on your own workstation.';
export const kAboutHighlights = [
  'Local-first — images and labels stay on your machine',
  'YOLO and COCO datasets, boxes, polygons, masks, keypoints',
  'Validation reports and shared-folder review',
];

export function AboutDialog({ appVersion, onClose }: { appVersion: string | null; onClose: () => void }) {
  const card = useRef<HTMLDivElement>(null);
  const close = useRef<HTMLButtonElement>(null);
  useModalFocus(card, close, onClose);
  return (
    <div class="kvo-modal-backdrop" data-testid="about-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={card}
        id="about-dialog"
        data-testid="about-dialog"
        class="kvo-modal-card about-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
      >
        <button
          ref={close}
          type="button"
          class="kvo-button kvo-button-quiet kvo-button-sm kvo-button-icon-only about-close"
          aria-label="Close about"
          title="Close about"
          data-testid="about-close"
          onClick={onClose}
        >
          <Icon name="close" size={15} />
        </button>
        <ProductMark size={56} />
        <h2 id="about-title" class="about-title">
          Kestrova
        </h2>
        <p class="about-tagline">A workbench for image datasets and their labels.</p>
        {appVersion ? (
          <p class="about-version" data-testid="about-version">
            v{appVersion}
          </p>
        ) : null}
        <p class="about-sentence">{kAboutSentence}</p>
        <ul class="about-highlights">
          {kAboutHighlights.map((text) => (
            <li key={text}>
              <Icon name="check" size={15} />
              <span>{text}</span>
            </li>
          ))}
        </ul>
        <p class="about-motto">Good labels make good models.</p>
      </div>
    </div>
  );
}
