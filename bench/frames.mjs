// Frames of the window from animation-frame callback times.
//
// Without accelerated compositing WebKit runs an extra animation frame whenever something asks
// for a rendering update, often 1–7 ms after the last one and within the same frame of the
// window's 60 Hz frame clock: it shows nothing new. A frame is a callback at least half a clock
// frame after the last frame counted.
export const kMinFrameMs = 1000 / 60 / 2;

// The lengths of the frames, from the intervals between callbacks.
export function frameIntervals(intervals) {
  const frames = [];
  let pending = 0;
  for (const interval of intervals) {
    pending += interval;
    if (pending >= kMinFrameMs) {
      frames.push(pending);
      pending = 0;
    }
  }
  return frames;
}
