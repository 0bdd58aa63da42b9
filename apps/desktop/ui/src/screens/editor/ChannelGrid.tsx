// The "All channels" view of a tiled raster: the whole image once per channel, each from the
// coarsest level's one tile with a single-channel preset, asked for 150 ms after the mode or the
// image changed so that stepping through the modes sends nothing for a mode left at once.
import { useEffect, useState } from 'preact/hooks';
import { getDisplayTiles } from '../../bridge/images';
import type { DisplayTile, RasterMetadata } from '../../bridge/types';
import { singleChannelPreset } from './channels';

const kGridDelayMs = 150;

export function ChannelGrid({ imageId, raster }: { imageId: string; raster: RasterMetadata }) {
  const [urls, setUrls] = useState<{ key: string; urls: (string | null)[] }>({ key: '', urls: [] });
  const level = Math.max(0, raster.levelCount - 1);
  const channels = raster.channels.length;
  const key = `${imageId}:${level}:${channels}`;
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      for (let c = 0; c < channels; c++) {
        getDisplayTiles(imageId, singleChannelPreset(c), level, [{ x: 0, y: 0 }]).then(
          (answer) => {
            const url = (answer as DisplayTile[])[0]?.asset.url ?? null;
            if (live) setUrls((prev) => ({ key, urls: Object.assign(prev.key === key ? [...prev.urls] : [], { [c]: url }) }));
          },
          () => {},
        );
      }
    }, kGridDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key]);
  const shown = urls.key === key ? urls.urls : [];
  const columns = Math.ceil(Math.sqrt(channels));
  return (
    <div class="kvo-channel-grid" data-testid="channel-grid" style={{ gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}>
      {raster.channels.map((channel, c) => (
        <figure key={c} data-testid="channel-grid-cell" data-channel={c}>
          <div class="kvo-channel-grid-view">
            {shown[c] ? <img src={shown[c]!} alt="" crossOrigin="anonymous" draggable={false} /> : <span class="kvo-channel-grid-wait" />}
          </div>
          <figcaption>{channel.name || `Channel ${c + 1}`}</figcaption>
        </figure>
      ))}
    </div>
  );
}
