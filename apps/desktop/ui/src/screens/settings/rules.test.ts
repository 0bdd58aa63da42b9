import { describe, expect, it } from 'vitest';
import {
  appDefaultName,
  effectiveBrushOutput,
  effectiveTolerance,
  nodataColorToSend,
  numberToSend,
  shortDeviceId,
  toleranceToSend,
  type SendRule,
} from './rules';

describe('the settings rules', () => {
  it('sends a typed number only when its field rule holds', () => {
    const cases: [string, SendRule, number | null][] = [
      ['20', 'finite', 20],
      ['', 'finite', 0],
      ['abc', 'finite', null],
      ['', 'positive', null],
      ['0', 'positive', null],
      ['24', 'positive', 24],
      ['-1', 'notNegative', null],
      ['0', 'notNegative', 0],
      ['127', 'atLeast128', null],
      ['128', 'atLeast128', 128],
      ['soon', 'always', 0],
      ['15', 'always', 15],
    ];
    for (const [text, rule, sent] of cases) expect(numberToSend(text, rule), `${rule} ${text}`).toBe(sent);
  });

  it('rounds and caps the colour tolerance', () => {
    expect(toleranceToSend(70)).toBe(64);
    expect(toleranceToSend(3.6)).toBe(4);
    expect(toleranceToSend(0)).toBe(0);
  });

  it('accepts a partly typed colour and refuses anything else', () => {
    const cases: [string, string | undefined | null][] = [
      ['', undefined],
      ['#', '#'],
      ['#1f', '#1f'],
      ['#00FF00', '#00FF00'],
      ['1f1f1f', null],
      ['#12g', null],
      ['#1234567', null],
    ];
    for (const [text, sent] of cases) expect(nodataColorToSend(text), text).toBe(sent);
  });

  it('falls back from the project to the application and then to the built-in values', () => {
    expect(effectiveBrushOutput({ brushOutput: 'box' }, { defaultBrushOutput: 'polygon' })).toBe('box');
    expect(effectiveBrushOutput({}, { defaultBrushOutput: 'polygon' })).toBe('polygon');
    expect(effectiveBrushOutput(null, null)).toBe('mask');
    expect(effectiveTolerance({}, { defaultMaskSimplificationTolerance: 4 })).toBe(4);
    expect(effectiveTolerance(null, {})).toBe(2);
    expect(effectiveTolerance({ maskSimplificationTolerance: 1.5 }, { defaultMaskSimplificationTolerance: 4 })).toBe(1.5);
  });

  it('names the application default and shortens the device id', () => {
    expect(appDefaultName('orientedBox')).toBe('oriented box');
    expect(appDefaultName('polygon')).toBe('polygon');
    expect(shortDeviceId('dev_01HZX3Y4ABCDEFG')).toBe('dev_01HZX3Y4…');
  });
});
