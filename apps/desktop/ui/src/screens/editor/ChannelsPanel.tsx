// The Channels panel of a tiled raster: the mode and the band; in "All channels" one tile per band.
import { useEffect, useState } from 'preact/hooks';
import { getDisplayTiles } from '../../bridge/images';
import type { DisplayTile } from '../../bridge/types';
import { channelCount, singleChannelPreset, type ChannelMode } from './channels';
import { editorStore } from './model/store';
import { useEditorState } from './use-editor';

const kModes: { mode: ChannelMode; label: string }[] = [
  { mode: 'single', label: 'Single' },
  { mode: 'composite', label: 'Composite' },
  { mode: 'all', label: 'All channels' },
];
const kGridDelayMs = 150;

function ChannelGrid({ imageId, level, channels }: { imageId: string; level: number; channels: number }) {
  const [urls, setUrls] = useState<(string | null)[]>([]);
  useEffect(() => {
    let live = true;
    setUrls([]);
    const timer = setTimeout(() => {
      Array.from({ length: channels }, (_, c) =>
        getDisplayTiles(imageId, singleChannelPreset(c), level, [{ x: 0, y: 0 }]).then(
          (answer) => {
            const url = (answer as DisplayTile[])[0]?.asset.url ?? null;
            if (live) setUrls((prev) => Object.assign([...prev], { [c]: url }));
          },
          () => {},
        ),
      );
    }, kGridDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [imageId, level, channels]);
  return (
    <div class="kvo-channel-grid">
      {Array.from({ length: channels }, (_, c) => (
        <figure key={c}>
          {urls[c] ? <img src={urls[c]!} alt="" crossOrigin="anonymous" /> : <span class="kvo-channel-grid-wait" />}
          <figcaption>Channel {c + 1}</figcaption>
        </figure>
      ))}
    </div>
  );
}

export function ChannelsPanel() {
  const state = useEditorState();
  const count = channelCount(state.view);
  const raster = state.view?.source.kind === 'tiled' ? state.view.source.raster : null;
  if (!raster || !state.imageId) return null;
  const { channels } = state;
  return (
    <div class="kvo-channels-panel" data-testid="channels-panel">
      <div class="kvo-segmented" role="radiogroup" aria-label="Channel mode">
        {kModes
          .filter((m) => m.mode !== 'composite' || count >= 3)
          .map((m) => (
            <button
              key={m.mode}
              type="button"
              role="radio"
              aria-checked={channels.mode === m.mode ? 'true' : 'false'}
              onClick={() => editorStore.setChannels({ ...channels, mode: m.mode })}
            >
              {m.label}
            </button>
          ))}
      </div>
      <div class="kvo-channels-band">
        <button type="button" class="kvo-button kvo-button-quiet kvo-button-sm" aria-label="Previous band" onClick={() => editorStore.stepChannel(-1)}>
          ‹
        </button>
        <span>
          {raster.channels[channels.band]?.name || `Channel ${channels.band + 1}`} · {channels.band + 1} of {count}
        </span>
        <button type="button" class="kvo-button kvo-button-quiet kvo-button-sm" aria-label="Next band" onClick={() => editorStore.stepChannel(1)}>
          ›
        </button>
      </div>
      {channels.mode === 'all' ? <ChannelGrid imageId={state.imageId} level={Math.max(0, raster.levelCount - 1)} channels={count} /> : null}
    </div>
  );
}
