// Clicks and the calls they make, and the short busy/result states of buttons.
import { afterEach, describe, expect, test } from 'vitest';
import { inject } from 'vitest';
import { STATUS, useTab } from '../support/browser.js';

const tab = useTab();
let screen;
afterEach(() => screen?.close());

const consoleTexts = async () => (await screen.consoleLines()).map((l) => `${l.level}:${l.text}`);

describe('window, game and community buttons', () => {
  test('each button calls its operation', async () => {
    screen = await tab.open();
    const host = inject('webHost');
    for (const [selector, operation, args] of [
      ['#playBtn', 'LaunchGame', []],
      ['#minimizeBtn', 'MinimizeWindow', []],
      ['#closeBtn', 'CloseWindow', []],
      ['#updateBtn', 'CheckForUpdates', []],
      ['#websiteLink', 'OpenURL', [`${host}/`]],
      ['#supportLink', 'OpenURL', [`${host}/support`]],
      ['#discordLink', 'OpenURL', ['https://discord.gg/vaelmoor']],
      ['#twitterLink', 'OpenURL', ['https://x.com/vaelmoor']],
      ['#patreonLink', 'OpenURL', ['https://www.patreon.com/vaelmoor']],
    ]) {
      const before = (await screen.calls(operation)).length;
      await screen.page.click(selector);
      const calls = await screen.calls(operation);
      expect(calls, selector).toHaveLength(before + 1);
      expect(calls.at(-1), selector).toEqual(args);
    }
    expect((await screen.state()).status).toBe('Ready to play');
  });

  test('a refused launch shows the reason on the status line and stays clickable', async () => {
    screen = await tab.open({ answers: { LaunchGame: { reject: 'game executable not found: /games/Vaelmoor/Vaelmoor' } } });
    await screen.page.click('#playBtn');
    expect((await screen.state()).status).toBe('Launch error: game executable not found: /games/Vaelmoor/Vaelmoor');
    expect(await consoleTexts()).toContain('error:Launch error: game executable not found: /games/Vaelmoor/Vaelmoor');
    expect(await screen.page.isEnabled('#playBtn')).toBe(true);
    await screen.page.click('#playBtn');
    expect(await screen.calls('LaunchGame')).toHaveLength(2);
  });
});

describe('settings dialog', () => {
  test('tells of a launcher update that was put back, and only then', async () => {
    const failure = { version: '0.8.0', previous: '0.7.0', reason: 'it crashed (signal 11) before showing its page' };
    screen = await tab.open({ answers: { GetStatus: { resolve: { ...STATUS, launcherUpdateFailure: failure } } } });
    await screen.page.click('#settingsBtn');
    expect((await screen.state()).launcherUpdateFailure).toBe('block');
    expect(await screen.text('#launcherUpdateFailureText')).toBe('Launcher update to 0.8.0 failed; still on 0.7.0');
    expect(await screen.text('#launcherUpdateFailureReason')).toBe('it crashed (signal 11) before showing its page');
    await screen.close();

    screen = await tab.open();
    await screen.page.click('#settingsBtn');
    expect((await screen.state()).launcherUpdateFailure).toBe('none');
  });

  test('opens from the gear and closes by its button or its backdrop, not its content', async () => {
    screen = await tab.open();
    await screen.page.click('#settingsBtn');
    expect(await screen.state()).toMatchObject({ settingsModal: 'flex', updateStatus: 'none', launcherUpdateBtn: 'flex' });
    await screen.page.click('.verify-description');
    expect((await screen.state()).settingsModal).toBe('flex');
    await screen.page.click('#closeModalBtn');
    expect((await screen.state()).settingsModal).toBe('none');
    await screen.page.click('#settingsBtn');
    await screen.page.mouse.click(30, 700);
    expect((await screen.state()).settingsModal).toBe('none');
  });

  test('with the badge shown it offers the launcher update instead of the check', async () => {
    screen = await tab.open({ answers: { CheckLauncherUpdateAvailable: { resolve: true } } });
    await screen.advance(2000);
    await screen.page.click('#settingsBtn');
    expect(await screen.state()).toMatchObject({ badge: 'block', updateStatus: 'block', launcherUpdateBtn: 'none' });
    expect(await screen.page.isVisible('text=New launcher update available!')).toBe(true);
  });

  test.each([
    ['an update', { resolve: true }, null],
    ['no update', { resolve: false }, '|Up to date!|disabled'],
    ['a failure', { reject: 'no network' }, 'fa-solid fa-circle-exclamation|Check failed|disabled'],
  ])('checking for a launcher update that finds %s', async (_, outcome, resultContent) => {
    screen = await tab.open({ answers: { CheckLauncherUpdateAvailable: { hold: true } } });
    await screen.page.click('#settingsBtn');
    await screen.page.click('#launcherUpdateBtn');
    expect(await screen.buttonContent('launcherUpdateBtn')).toBe('fa-solid fa-spinner fa-spin|Checking...|disabled');
    await screen.settle('CheckLauncherUpdateAvailable', outcome);
    await screen.settled();
    if (resultContent === null) {
      expect(await screen.state()).toMatchObject({ updateStatus: 'block', launcherUpdateBtn: 'none', badge: 'block' });
      await screen.advance(10000);
      expect(await screen.state()).toMatchObject({ updateStatus: 'block', launcherUpdateBtn: 'none' });
      expect(await screen.page.isDisabled('#launcherUpdateBtn')).toBe(true);
      return;
    }
    expect(await screen.buttonContent('launcherUpdateBtn')).toBe(resultContent);
    expect((await screen.state()).badge).toBe('none');
    await screen.advance(1999);
    expect(await screen.buttonContent('launcherUpdateBtn')).toBe(resultContent);
    await screen.advance(1);
    expect(await screen.buttonContent('launcherUpdateBtn')).toBe(
      'fa-solid fa-arrow-up-from-bracket|Check for Launcher Updates|enabled',
    );
  });

  test('a started launcher update keeps its button busy while the updater runs', async () => {
    screen = await tab.open({
      answers: { CheckLauncherUpdateAvailable: { resolve: true }, CheckForLauncherUpdates: { hold: true } },
    });
    await screen.advance(2000);
    await screen.page.click('#settingsBtn');
    await screen.page.click('#applyUpdateBtn');
    expect(await screen.buttonContent('applyUpdateBtn')).toBe('fa-solid fa-spinner fa-spin|Updating...|disabled');
    expect(await screen.calls('CheckForLauncherUpdates')).toHaveLength(1);
    await screen.advance(10000);
    expect(await screen.buttonContent('applyUpdateBtn')).toBe('fa-solid fa-spinner fa-spin|Updating...|disabled');
  });

  test.each([
    ['finished', { resolve: undefined }, 'fa-solid fa-circle-check|Updater finished|disabled'],
    ['failed', { reject: 'Launcher updater ended (status 1): Error applying update: failed to download' },
      'fa-solid fa-circle-exclamation|Update failed|disabled'],
  ])('an updater that %s without switching the launcher gives the button back after 2 s', async (_, outcome, resultContent) => {
    screen = await tab.open({
      answers: { CheckLauncherUpdateAvailable: { resolve: true }, CheckForLauncherUpdates: { hold: true } },
    });
    await screen.advance(2000);
    await screen.page.click('#settingsBtn');
    await screen.page.click('#applyUpdateBtn');
    await screen.advance(10000);
    await screen.settle('CheckForLauncherUpdates', outcome);
    await screen.settled();
    expect(await screen.buttonContent('applyUpdateBtn')).toBe(resultContent);
    await screen.advance(1999);
    expect(await screen.buttonContent('applyUpdateBtn')).toBe(resultContent);
    await screen.advance(1);
    expect(await screen.buttonContent('applyUpdateBtn')).toBe('fa-solid fa-download|Update Launcher|enabled');
    expect(await screen.state()).toMatchObject({ updateStatus: 'block', launcherUpdateBtn: 'none' });
  });

  test('a refused launcher update shows the failure for 2 s', async () => {
    screen = await tab.open({
      answers: { CheckLauncherUpdateAvailable: { resolve: true }, CheckForLauncherUpdates: { reject: 'updater missing' } },
    });
    await screen.advance(2000);
    await screen.page.click('#settingsBtn');
    await screen.page.click('#applyUpdateBtn');
    expect(await screen.buttonContent('applyUpdateBtn')).toBe('fa-solid fa-circle-exclamation|Update failed|disabled');
    await screen.advance(1999);
    expect(await screen.buttonContent('applyUpdateBtn')).toBe('fa-solid fa-circle-exclamation|Update failed|disabled');
    await screen.advance(1);
    expect(await screen.buttonContent('applyUpdateBtn')).toBe('fa-solid fa-download|Update Launcher|enabled');
  });

  test.each([
    ['repaired files', { resolve: true }, 'fa-solid fa-circle-check|Game files repaired!|disabled'],
    ['sound files', { resolve: false }, 'fa-solid fa-circle-check|All files verified!|disabled'],
    ['a failure', { reject: 'manifest unreachable' }, 'fa-solid fa-circle-exclamation|Verification failed|disabled'],
  ])('verifying game files that finds %s', async (_, outcome, resultContent) => {
    screen = await tab.open({ answers: { VerifyGameFiles: { hold: true } } });
    await screen.page.click('#settingsBtn');
    await screen.page.click('#verifyFilesBtn');
    expect(await screen.buttonContent('verifyFilesBtn')).toBe('fa-solid fa-spinner fa-spin|Verifying...|disabled');
    await screen.settle('VerifyGameFiles', outcome);
    await screen.settled();
    expect(await screen.buttonContent('verifyFilesBtn')).toBe(resultContent);
    await screen.advance(2999);
    expect(await screen.buttonContent('verifyFilesBtn')).toBe(resultContent);
    await screen.advance(1);
    expect(await screen.buttonContent('verifyFilesBtn')).toBe('fa-solid fa-shield-halved|Verify Game Files|enabled');
  });
});

describe('download speed limit', () => {
  // What the limit's controls show: "checked|box value|enabled|note".
  const limitControls = () =>
    screen.page.evaluate(() => {
      const toggle = document.getElementById('speedLimitToggle');
      const input = document.getElementById('speedLimitInput');
      const note = document.getElementById('speedLimitNote');
      return `${toggle.checked ? 'on' : 'off'}|${input.value}|${input.disabled ? 'disabled' : 'enabled'}|${note.textContent}`;
    });
  // Types into the box and commits it as a player does, with Enter.
  const typeLimit = async (text) => {
    await screen.page.fill('#speedLimitInput', text);
    await screen.page.press('#speedLimitInput', 'Enter');
    await screen.settled();
  };

  test.each([
    ['no limit', { resolve: 0 }, 'off|5|disabled|Downloads are not limited'],
    ['a limit', { resolve: 7.5 }, 'on|7.5|enabled|Downloads are limited to 7.5 MB/s'],
    ['a long fraction, rounded for the eye', { resolve: 2.3456 }, 'on|2.35|enabled|Downloads are limited to 2.35 MB/s'],
    ['a failed read', { reject: 'no core' }, 'off|5|disabled|no core'],
  ])('the dialog shows the limit the core holds: %s', async (_, answer, shown) => {
    screen = await tab.open({ answers: { GetDownloadSpeedLimit: answer } });
    await screen.page.click('#settingsBtn');
    await screen.settled();
    expect(await limitControls()).toBe(shown);
    expect(await screen.calls('GetDownloadSpeedLimit')).toHaveLength(1);
  });

  test('turning it on, changing it and turning it off sends each to the core, in order', async () => {
    screen = await tab.open();
    await screen.page.click('#settingsBtn');
    await screen.page.click('#speedLimitToggle');
    await screen.settled();
    expect(await limitControls()).toBe('on|5|enabled|Downloads are limited to 5 MB/s');
    await typeLimit('12.5');
    expect(await limitControls()).toBe('on|12.5|enabled|Downloads are limited to 12.5 MB/s');
    await screen.page.click('.speed-limit-toggle span');
    await screen.settled();
    expect(await limitControls()).toBe('off|12.5|disabled|Downloads are not limited');
    expect(await screen.calls('SetDownloadSpeedLimit')).toEqual([[5], [12.5], [0]]);
  });

  test.each([['0'], ['-2'], ['']])('a box holding %j sends nothing and says what it needs', async (text) => {
    screen = await tab.open();
    await screen.page.click('#settingsBtn');
    await screen.page.click('#speedLimitToggle');
    await typeLimit(text);
    expect(await limitControls()).toBe(`on|${text}|enabled|Enter a speed in MB/s above 0`);
    expect(await screen.calls('SetDownloadSpeedLimit')).toEqual([[5]]);
  });

  test('a limit the core could not save shows the core\'s words', async () => {
    const reason = 'the limit holds until the launcher closes but was not saved: cannot save the download speed limit: /games/launcher_config.json is not writable';
    screen = await tab.open({ answers: { SetDownloadSpeedLimit: { reject: reason } } });
    await screen.page.click('#settingsBtn');
    await screen.page.click('#speedLimitToggle');
    await screen.settled();
    expect(await limitControls()).toBe(`on|5|enabled|${reason}`);
  });

  test('a change waits for the one before it, so the last one made holds', async () => {
    screen = await tab.open({ answers: { SetDownloadSpeedLimit: { hold: true } } });
    await screen.page.click('#settingsBtn');
    await screen.page.click('#speedLimitToggle');
    await typeLimit('8');
    expect(await screen.calls('SetDownloadSpeedLimit')).toEqual([[5]]);
    await screen.settle('SetDownloadSpeedLimit', { resolve: undefined });
    await screen.settled();
    expect(await screen.calls('SetDownloadSpeedLimit')).toEqual([[5], [8]]);
    await screen.settle('SetDownloadSpeedLimit', { resolve: undefined });
    await screen.settled();
    expect(await limitControls()).toBe('on|8|enabled|Downloads are limited to 8 MB/s');
  });
});
