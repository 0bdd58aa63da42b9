import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RasterMetadata } from '../../bridge/types';
import { FakeTransport } from '../../bridge/fake-transport';
import { setTransport } from '../../bridge/wire';
import { ChannelGrid } from './ChannelGrid';

const raster: RasterMetadata = {
  format: 'tiff',
  width: 4096,
  height: 4096,
  channels: [
    { index: 0, name: 'DAPI', role: 'luminance' },
    { index: 1, name: 'GFP', role: 'luminance' },
    { index: 2, name: '', role: 'luminance' },
  ],
  sampleType: 'u16',
  nativeRgb: false,
  tileSize: 256,
  levelCount: 5,
};

interface TileCall {
  imageId: string;
  request: { preset: { channel: number }; level: number; coordinates: unknown };
}

let host: HTMLElement;
let fake: FakeTransport;
const tileCalls = () => fake.callsOf('images_get_display_tiles').map((c) => c.args as unknown as TileCall);

beforeEach(() => {
  vi.useFakeTimers();
  // Channel 1 has no tile: its cell keeps waiting.
  fake = new FakeTransport()
    .on('images_get_display_tiles', (args) => {
      const { imageId, request } = args as unknown as TileCall;
      if (request.preset.channel === 1) throw { code: 'images.tile_generate_failed', message: 'no', correlationId: 'c' };
      return [{ imageId, level: 4, x: 0, y: 0, asset: { url: `asset://${request.preset.channel}` } }];
    })
    .install();
  host = document.createElement('div');
  document.body.appendChild(host);
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
  vi.useRealTimers();
});

describe('the per-channel grid', () => {
  it('asks 150 ms after it opens for the coarsest tile once per channel, and shows those that came back', async () => {
    act(() => render(<ChannelGrid imageId="img_grid_a" raster={raster} />, host));
    await act(async () => {
      vi.advanceTimersByTime(149);
    });
    expect(tileCalls()).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(tileCalls().map((c) => [c.request.preset, c.request.level, c.request.coordinates])).toEqual(
      [0, 1, 2].map((channel) => [{ mode: 'single', channel, levels: [] }, 4, [{ x: 0, y: 0 }]]),
    );
    await act(async () => {
      await vi.runAllTimersAsync();
    });
    const cells = [...host.querySelectorAll('[data-testid="channel-grid-cell"]')];
    expect(cells.map((c) => c.querySelector('img')?.getAttribute('src') ?? null)).toEqual(['asset://0', null, 'asset://2']);
    expect(cells.map((c) => c.querySelector('figcaption')?.textContent)).toEqual(['DAPI', 'GFP', 'Channel 3']);
  });

  it('sends nothing when the mode is left within the delay', async () => {
    act(() => render(<ChannelGrid imageId="img_grid_b" raster={raster} />, host));
    await act(async () => {
      vi.advanceTimersByTime(100);
    });
    act(() => render(null, host));
    await act(async () => {
      vi.advanceTimersByTime(500);
    });
    expect(tileCalls()).toEqual([]);
  });
});
