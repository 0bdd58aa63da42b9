// The Channels panel of a tiled raster: the mode and the band.
import { channelCount, type ChannelMode } from './channels';
import { editorStore } from './model/store';
import { useEditorState } from './use-editor';

const kModes: { mode: ChannelMode; label: string }[] = [
  { mode: 'single', label: 'Single' },
  { mode: 'composite', label: 'Composite' },
  { mode: 'all', label: 'All channels' },
];

export function ChannelsPanel() {
  const state = useEditorState();
  const count = channelCount(state.view);
  const raster = state.view?.source.kind === 'tiled' ? state.view.source.raster : null;
  if (!raster || !state.imageId) return null;
  const { channels } = state;
  return (
    <div class="kvo-channels-panel" data-testid="channels-panel">
      <div class="kvo-segmented kvo-segmented-sm" role="radiogroup" aria-label="Channel mode">
        {kModes
          .filter((m) => m.mode !== 'composite' || count >= 3)
          .map((m) => (
            <button
              key={m.mode}
              type="button"
              class="kvo-segmented-option"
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
    </div>
  );
}
