import { describe, expect, it } from 'vitest';
import { colorAt, nodataCoverage, type PixelData } from './nodata';

// A 2 × 1 copy of a 4 × 2 image: each copied pixel stands for 2 × 2 image pixels.
const copy: PixelData = {
  width: 2,
  height: 1,
  imageWidth: 4,
  imageHeight: 2,
  data: new Uint8ClampedArray([10, 11, 12, 255, 250, 128, 0, 255]),
};

describe('the nodata colour of a pixel', () => {
  it.each([
    [0, 0, '#0A0B0C'],
    [1.99, 1.99, '#0A0B0C'],
    [2, 0, '#FA8000'],
    [3.99, 1.99, '#FA8000'],
    [4, 0, null],
    [0, 2, null],
    [-0.01, 0, null],
    [Number.NaN, 0, null],
  ])('at (%s, %s) of the image is %s', (x, y, color) => {
    expect(colorAt(copy, x, y)).toBe(color);
  });
});

describe('the share of an image a nodata rule matches', () => {
  it.each([
    ['#0A0B0C', 0, 0.5],
    // The farthest channel of the other pixel is 240 away.
    ['#0a0b0c', 239, 0.5],
    ['#0A0B0C', 240, 1],
    ['#0A0B', 12, null],
    ['', 12, null],
    [null, 12, null],
  ])('%s within %s', (color, tolerance, share) => {
    expect(nodataCoverage(copy, color, tolerance)).toBe(share);
  });

  it('is unknown for an image without pixels', () => {
    expect(nodataCoverage({ width: 0, height: 0, imageWidth: 0, imageHeight: 0, data: new Uint8ClampedArray() }, '#000000', 12)).toBeNull();
  });
});
