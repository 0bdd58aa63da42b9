// The small preview of one image wherever images are listed, through the shared request cache.
import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { getThumbnail, thumbnailKey } from '../bridge/images';
import { requestCache } from '../bridge/request-cache';
import './thumbnail.css';

type ThumbnailState = { kind: 'loading' } | { kind: 'ready'; url: string } | { kind: 'error' };

export const kThumbnailLoadingLabel = 'Loading thumbnail';
export const kThumbnailErrorLabel = 'Thumbnail unavailable';

function ThumbnailView({ imageId }: { imageId: string }) {
  const [state, setState] = useState<ThumbnailState>({ kind: 'loading' });
  const [attempt, setAttempt] = useState(0);
  // The URL of a cached answer can outlive its registration (the native registry keeps a
  // bounded number): a failed load asks once more, which registers the file again.
  const retried = useRef<string | null>(null);

  useEffect(() => {
    let late = false;
    setState({ kind: 'loading' });
    getThumbnail(imageId).then(
      (answer) => {
        if (!late) setState({ kind: 'ready', url: answer.asset.url });
      },
      () => {
        if (!late) setState({ kind: 'error' });
      },
    );
    return () => {
      late = true;
    };
  }, [imageId, attempt]);

  if (state.kind === 'ready') {
    const onError = () => {
      if (retried.current === imageId) {
        setState({ kind: 'error' });
        return;
      }
      retried.current = imageId;
      requestCache.invalidate(thumbnailKey(imageId));
      setAttempt((n) => n + 1);
    };
    return <img class="thumbnail" src={state.url} alt="" loading="lazy" decoding="async" onError={onError} />;
  }
  const failed = state.kind === 'error';
  return (
    <div
      class={failed ? 'thumbnail thumbnail-placeholder thumbnail-error' : 'thumbnail thumbnail-placeholder'}
      role="img"
      aria-label={failed ? kThumbnailErrorLabel : kThumbnailLoadingLabel}
    />
  );
}

/** The thumbnail of one image, as the native side renders it. */
export const ThumbnailImage = memo(ThumbnailView);
