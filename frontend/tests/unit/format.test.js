import { describe, expect, test } from 'vitest';
import { formatBytes, formatDuration, formatLimit, progressText, readProgress } from '../../src/format.js';

describe('byte form', () => {
  test.each([
    [0, '0 B'],
    [0.25, '0.3 B'],
    [0.04, '0 B'],
    [1, '1 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1126.4, '1.1 KB'],
    [1048575, '1024 KB'],
    [1048576, '1 MB'],
    [1572864, '1.5 MB'],
    [1024 ** 3, '1 GB'],
    [1024 ** 3 - 1, '1024 MB'],
    [2.75 * 1024 ** 3, '2.8 GB'],
    [1024 ** 4, '1024 GB'],
    [3 * 1024 ** 5, '3145728 GB'],
  ])('%d bytes read %s', (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});

describe('duration form', () => {
  test.each([
    [0.4, '0s'],
    [59.9, '59s'],
    [60, '1m 0s'],
    [95, '1m 35s'],
    [3600, '60m 0s'],
    [3659, '60m 59s'],
    [3660, '1h 1m'],
    [7322, '2h 2m'],
    [86399, '23h 59m'],
  ])('%d seconds read %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe('progress text', () => {
  test.each([
    [42.4, 1.5 * 1024 * 1024, 95, '42% - 1.5 MB/s (1m 35s)'],
    [99.5, 0, 0, '100%'],
    [99.4, 0, 0, '99%'],
    [0, 0, 0, '0%'],
    [50, 0, 30, '50% (30s)'],
    [50, 2048, 0, '50% - 2 KB/s'],
    [50, 2048, 86400, '50% - 2 KB/s'],
    [50, 2048, 86399, '50% - 2 KB/s (23h 59m)'],
    [50, -1, -5, '50%'],
    [100, 1048575, 0.4, '100% - 1024 KB/s (0s)'],
  ])('%d%% at %d B/s with %d s left reads %s', (percent, speed, eta, text) => {
    expect(progressText(percent, speed, eta)).toBe(text);
  });

  test.each([
    [5, 4.8 * 1024 * 1024, 95, '42% - 4.8 MB/s (limit 5 MB/s) (1m 35s)'],
    [0.25, 250000, 0, '42% - 244.1 KB/s (limit 0.25 MB/s)'],
    // Without a speed to stand beside, the limit is not shown.
    [5, 0, 30, '42% (30s)'],
    [0, 1024, 0, '42% - 1 KB/s'],
    [-1, 1024, 0, '42% - 1 KB/s'],
  ])('under a limit of %d MB/s at %d B/s with %d s left reads %s', (limit, speed, eta, text) => {
    expect(progressText(42, speed, eta, limit)).toBe(text);
  });
});

describe('limit form', () => {
  test.each([
    [5, '5'],
    [7.5, '7.5'],
    [0.25, '0.25'],
    [2.3456, '2.35'],
    [100, '100'],
  ])('%d MB/s reads %s', (value, text) => {
    expect(formatLimit(value)).toBe(text);
  });
});

describe('progress report', () => {
  test.each([
    ['the core object', { percent: 12.5, speedBytes: 100, etaSeconds: 7, limitMBps: 5 }, { percent: 12.5, speedBytes: 100, etaSeconds: 7, limitMBps: 5 }],
    ['an older core without the limit', { percent: 12.5, speedBytes: 100, etaSeconds: 7 }, { percent: 12.5, speedBytes: 100, etaSeconds: 7, limitMBps: 0 }],
    ['a bare number', 30, { percent: 30, speedBytes: 0, etaSeconds: 0, limitMBps: 0 }],
    ['missing members', { percent: 5 }, { percent: 5, speedBytes: 0, etaSeconds: 0, limitMBps: 0 }],
    ['nothing', undefined, { percent: 0, speedBytes: 0, etaSeconds: 0, limitMBps: 0 }],
    ['non-numbers', { percent: 'x', speedBytes: null, etaSeconds: Infinity, limitMBps: 'fast' }, { percent: 0, speedBytes: 0, etaSeconds: 0, limitMBps: 0 }],
  ])('reads %s', (_, payload, expected) => {
    expect(readProgress(payload)).toEqual(expected);
  });
});
