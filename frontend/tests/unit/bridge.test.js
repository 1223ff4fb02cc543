import { afterEach, describe, expect, test, vi } from 'vitest';
import { App, BRIDGE_UNAVAILABLE, OPERATIONS, on, reasonText } from '../../src/bridge.js';

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('page-side bridge', () => {
  test('every operation rejects with "bridge unavailable" when the shell injected nothing', async () => {
    vi.stubGlobal('window', {});
    for (const name of OPERATIONS) {
      await expect(App[name]()).rejects.toThrow(BRIDGE_UNAVAILABLE);
    }
    expect(on('statusUpdate', () => {})).toBeTypeOf('function');
  });

  test('calls pass arguments through and settle as the shell does', async () => {
    const shell = {
      OpenURL: vi.fn(async () => undefined),
      GetStatus: vi.fn(async () => ({ status: 'Ready to play' })),
      LaunchGame: vi.fn(async () => {
        throw new Error('game executable not found: /games/vaelmoor');
      }),
      VerifyGameFiles: vi.fn(() => {
        throw new Error('thrown synchronously');
      }),
    };
    vi.stubGlobal('window', { bridge: { App: shell, on: vi.fn(), off: vi.fn() } });
    await expect(App.OpenURL('https://host.example/')).resolves.toBeUndefined();
    expect(shell.OpenURL).toHaveBeenCalledWith('https://host.example/');
    await expect(App.GetStatus()).resolves.toEqual({ status: 'Ready to play' });
    await expect(App.LaunchGame()).rejects.toThrow('game executable not found: /games/vaelmoor');
    await expect(App.VerifyGameFiles()).rejects.toThrow('thrown synchronously');
    await expect(App.CloseWindow()).rejects.toThrow(BRIDGE_UNAVAILABLE);
  });

  test('on() hands back an unsubscribe function even when the shell returns none', () => {
    const off = vi.fn();
    const callback = () => {};
    vi.stubGlobal('window', { bridge: { App: {}, on: vi.fn(), off } });
    on('networkLost', callback)();
    expect(off).toHaveBeenCalledWith('networkLost', callback);
  });

  test.each([
    [new Error('disk full'), 'disk full'],
    [{ message: 'plain object' }, 'plain object'],
    ['bare text', 'bare text'],
    [undefined, 'undefined'],
  ])('the reason of %j reads %s', (reason, text) => {
    expect(reasonText(reason)).toBe(text);
  });
});
