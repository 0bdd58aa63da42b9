// The channel view of a tiled raster: Single (one band), Composite (three bands as colour) or
// All channels (a grid, one tile per band).
import type { ImageView } from '../../bridge/types';

export type ChannelMode = 'single' | 'composite' | 'all';

export interface ChannelState {
  mode: ChannelMode;
  band: number;
  panelOpen: boolean;
}

export const kInitialChannels: ChannelState = { mode: 'composite', band: 0, panelOpen: false };

export function channelCount(view: ImageView | null): number {
  return view?.source.kind === 'tiled' ? view.source.raster.channels.length : 0;
}

/** Single → Composite → All channels; Composite is skipped below three channels. */
export function nextMode(mode: ChannelMode, channels: number): ChannelMode {
  if (mode === 'single') return channels >= 3 ? 'composite' : 'all';
  if (mode === 'composite') return 'all';
  return 'single';
}

export function stepBand(state: ChannelState, delta: 1 | -1, channels: number): ChannelState {
  if (channels === 0) return state;
  return { ...state, mode: state.mode === 'composite' ? 'single' : state.mode, band: (state.band + delta + channels) % channels };
}

/** The display-tile preset of the canvas image. */
export function channelPreset(view: ImageView | null, state: ChannelState): unknown {
  const channels = channelCount(view);
  if (channels === 0) return null;
  if (state.mode === 'composite' && channels >= 3) return { mode: 'composite', red: 0, green: 1, blue: 2, levels: [] };
  return { mode: 'single', channel: Math.min(state.band, channels - 1), levels: [] };
}

export const singleChannelPreset = (channel: number) => ({ mode: 'single', channel, levels: [] });
