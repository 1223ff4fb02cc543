// The core's events and the progress area that follows them.
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import bridgeNames from '../../src/bridgeNames.json' with { type: 'json' };
import { useTab } from '../support/browser.js';

const tab = useTab();
let screen;
beforeEach(async () => {
  screen = await tab.open();
});
afterEach(() => screen?.close());

const MIB = 1024 * 1024;
const IDLE = { pauseDisabled: true, cancelDisabled: true, pausePaused: false, pauseIcon: 'fa-solid fa-pause', animating: false };
const DOWNLOADING = { pauseDisabled: false, cancelDisabled: false, pausePaused: false, pauseIcon: 'fa-solid fa-pause', animating: true };

const consoleTexts = async () => (await screen.consoleLines()).map((l) => `${l.level}:${l.text}`);

describe('status updates', () => {
  // The two texts the page acts on, as the contract gives them ("Up to date!", "Ready to play").
  const { upToDate, ready } = bridgeNames.statuses;

  test('the up-to-date status reads "Game version is updated" with a full bar, then the ready status after 2 s', async () => {
    await screen.emit('statusUpdate', 'Checking for updates...');
    expect(await screen.state()).toMatchObject({ status: 'Checking for updates...', barText: '100%' });
    await screen.emit('downloadCancelled');
    await screen.emit('statusUpdate', upToDate);
    expect(await screen.state()).toMatchObject({ status: 'Game version is updated', barText: '100%', fillWidth: '100%' });
    await screen.advance(1999);
    expect((await screen.state()).status).toBe('Game version is updated');
    await screen.advance(1);
    expect((await screen.state()).status).toBe(ready);
  });

  test('the ready status fills the bar; other texts leave it alone', async () => {
    await screen.emit('downloadCancelled');
    await screen.emit('statusUpdate', 'Update check failed');
    expect(await screen.state()).toMatchObject({ status: 'Update check failed', barText: '0%', fillWidth: '0%' });
    await screen.emit('statusUpdate', ready);
    expect(await screen.state()).toMatchObject({ status: ready, barText: '100%', fillWidth: '100%' });
  });
});

describe('a download', () => {
  test('each announced update empties the bar and starts one download', async () => {
    await screen.emit('updateAvailable', '1.4.2');
    expect(await screen.state()).toMatchObject({ status: 'Update 1.4.2 found! Downloading...', barText: '0%', fillWidth: '0%' });
    await screen.emit('updateAvailable', '1.4.2');
    expect(await screen.calls('DownloadUpdate')).toHaveLength(2);
  });

  test.each([
    ['the core object', { percent: 42.4, speedBytes: 1.5 * MIB, etaSeconds: 95 }, '42.4%', '42% - 1.5 MB/s (1m 35s)', true],
    ['99.5 percent', { percent: 99.5, speedBytes: 0, etaSeconds: 0 }, '99.5%', '100%', true],
    ['100 percent', { percent: 100, speedBytes: 2048, etaSeconds: 0 }, '100%', '100% - 2 KB/s', false],
    ['a day or more left', { percent: 10, speedBytes: 1024, etaSeconds: 86400 }, '10%', '10% - 1 KB/s', true],
    ['a bare number', 30, '30%', '30%', true],
    ['a download under a speed limit', { percent: 42.4, speedBytes: 4.8 * MIB, etaSeconds: 95, limitMBps: 5 }, '42.4%',
      '42% - 4.8 MB/s (limit 5 MB/s) (1m 35s)', true],
    ['a limit lifted', { percent: 43, speedBytes: 9 * MIB, etaSeconds: 50, limitMBps: 0 }, '43%', '43% - 9 MB/s (50s)', true],
  ])('progress from %s moves the bar', async (_, payload, width, text, animating) => {
    await screen.emit('downloadProgress', payload);
    expect(await screen.state()).toMatchObject({ ...DOWNLOADING, fillWidth: width, barText: text, animating });
  });

  test('pause and resume: the bar holds while paused, the core hears both', async () => {
    await screen.emit('downloadProgress', { percent: 20, speedBytes: MIB, etaSeconds: 80 });
    await screen.page.click('#pauseBtn');
    expect(await screen.state()).toMatchObject({
      status: 'Download paused', pausePaused: true, pauseIcon: 'fa-solid fa-play', animating: false,
    });
    expect(await screen.calls('PauseDownload')).toHaveLength(1);

    await screen.emit('downloadProgress', { percent: 35, speedBytes: MIB, etaSeconds: 60 });
    expect(await screen.state()).toMatchObject({ fillWidth: '20%', barText: '20% - 1 MB/s (1m 20s)', animating: false, pauseDisabled: false, cancelDisabled: false });

    await screen.page.click('#pauseBtn');
    expect(await screen.state()).toMatchObject({ ...DOWNLOADING, status: 'Downloading...' });
    expect(await screen.calls('ResumeDownload')).toHaveLength(1);
    await screen.emit('downloadProgress', { percent: 36, speedBytes: 0, etaSeconds: 0 });
    expect(await screen.state()).toMatchObject({ fillWidth: '36%', barText: '36%' });
  });

  test('a lost connection shows the download paused; resuming goes on', async () => {
    await screen.emit('downloadProgress', { percent: 50, speedBytes: MIB, etaSeconds: 10 });
    await screen.emit('networkLost');
    expect(await screen.state()).toMatchObject({
      status: 'Connection lost - Download paused', pauseDisabled: false, cancelDisabled: false,
      pausePaused: true, pauseIcon: 'fa-solid fa-play', animating: false,
    });
    expect(await consoleTexts()).toContain('log:Network connection lost, download auto-paused');
    await screen.page.click('#pauseBtn');
    expect(await screen.calls('ResumeDownload')).toHaveLength(1);
    expect((await screen.state()).status).toBe('Downloading...');
  });

  test('a lost connection before any progress leaves the cancel button off', async () => {
    await screen.emit('networkLost');
    expect(await screen.state()).toMatchObject({ pauseDisabled: false, cancelDisabled: true });
  });

  test.each([
    ['a download that had made progress', { percent: 50, speedBytes: MIB, etaSeconds: 10 }],
    ['a download that had not started yet', null],
  ])('a new download after a lost connection of %s starts unpaused', async (_, before) => {
    if (before) await screen.emit('downloadProgress', before);
    await screen.emit('networkLost');
    // "Check for Updates" finds the update again; the core starts a new download.
    await screen.emit('updateAvailable', '1.5.0');
    expect(await screen.state()).toMatchObject({ ...IDLE, barText: '0%' });
    expect(await screen.calls('DownloadUpdate')).toHaveLength(1);
    await screen.emit('downloadProgress', { percent: 10, speedBytes: 0, etaSeconds: 0 });
    expect(await screen.state()).toMatchObject({ ...DOWNLOADING, fillWidth: '10%', barText: '10%' });
  });

  test('an update announced during a paused download joins it and stays paused', async () => {
    await screen.emit('downloadProgress', { percent: 20, speedBytes: MIB, etaSeconds: 80 });
    await screen.page.click('#pauseBtn');
    await screen.emit('updateAvailable', '1.5.0');
    await screen.emit('downloadProgress', { percent: 25, speedBytes: MIB, etaSeconds: 75 });
    expect(await screen.state()).toMatchObject({
      pausePaused: true, pauseIcon: 'fa-solid fa-play', pauseDisabled: false, cancelDisabled: false, fillWidth: '0%',
    });
  });

  test('completion: full bar, idle buttons, update button back', async () => {
    await screen.emit('downloadFailed', 'first try failed');
    await screen.page.click('#retryBtn');
    await screen.emit('downloadProgress', { percent: 60, speedBytes: MIB, etaSeconds: 5 });
    await screen.page.click('#pauseBtn');
    await screen.emit('updateComplete');
    expect(await screen.state()).toMatchObject({
      ...IDLE, status: 'Update complete! Ready to play', barText: '100%', fillWidth: '100%', retryBtn: 'none', updateBtn: 'block',
    });
    // The paused flag is cleared too: the next download moves the bar again.
    await screen.emit('downloadProgress', { percent: 5, speedBytes: 0, etaSeconds: 0 });
    expect((await screen.state()).barText).toBe('5%');
  });

  test('failure: retry replaces the update button, the status stays the core\'s', async () => {
    await screen.emit('downloadProgress', { percent: 60, speedBytes: MIB, etaSeconds: 5 });
    await screen.emit('statusUpdate', 'Update failed');
    await screen.emit('downloadFailed', 'digest mismatch');
    expect(await screen.state()).toMatchObject({ ...IDLE, status: 'Update failed', retryBtn: 'block', updateBtn: 'none', barText: '60% - 1 MB/s (5s)' });
    expect(await consoleTexts()).toContain('log:Download failed: digest mismatch');

    await screen.page.click('#retryBtn');
    expect(await screen.state()).toMatchObject({ status: 'Retrying download...', barText: '0%', fillWidth: '0%', retryBtn: 'none', updateBtn: 'block' });
    expect(await screen.calls('DownloadUpdate')).toHaveLength(1);
  });

  test('cancelled: empty bar, "Download cancelled", then "Ready to play" after 3 s', async () => {
    await screen.emit('downloadProgress', { percent: 70, speedBytes: MIB, etaSeconds: 5 });
    await screen.page.click('#pauseBtn');
    await screen.emit('downloadCancelled');
    expect(await screen.state()).toMatchObject({ ...IDLE, status: 'Download cancelled', barText: '0%', fillWidth: '0%' });
    await screen.advance(2999);
    expect((await screen.state()).status).toBe('Download cancelled');
    await screen.advance(1);
    // A plain status reset: the bar stays empty.
    expect(await screen.state()).toMatchObject({ status: 'Ready to play', barText: '0%' });
  });

  test.each([
    ['gameRunningError', 'Cannot update while game is running. Please close Vaelmoor and try again.', 5000, '42% - 1 MB/s'],
    ['diskSpaceError', 'insufficient disk space: need 12 GB, have 3 GB available', 8000, '0%'],
  ])('%s shows its text until its timer resets the status', async (event, text, ms, barText) => {
    await screen.emit('downloadProgress', { percent: 42, speedBytes: MIB, etaSeconds: 0 });
    await screen.emit(event, text);
    expect(await screen.state()).toMatchObject({ status: text, barText, animating: false });
    await screen.advance(ms - 1);
    expect((await screen.state()).status).toBe(text);
    await screen.advance(1);
    expect((await screen.state()).status).toBe('Ready to play');
  });

  test('a status reset fires even over a newer status', async () => {
    await screen.emit('downloadCancelled');
    await screen.advance(1000);
    await screen.emit('statusUpdate', 'Downloading update...');
    await screen.advance(2000);
    expect((await screen.state()).status).toBe('Ready to play');
  });
});

describe('cancel confirmation', () => {
  test('the cancel button stays off until the first progress report', async () => {
    expect((await screen.state()).cancelDisabled).toBe(true);
    await screen.emit('updateAvailable', '2.0.0');
    expect((await screen.state()).cancelDisabled).toBe(true);
    await screen.emit('downloadProgress', { percent: 1, speedBytes: 0, etaSeconds: 0 });
    expect((await screen.state()).cancelDisabled).toBe(false);
  });

  test('opens only while a download runs', async () => {
    // Even when something enables the button, no download means no dialog.
    await screen.page.evaluate(() => {
      document.getElementById('cancelBtn').disabled = false;
    });
    await screen.page.click('#cancelBtn');
    expect((await screen.state()).cancelModal).toBe('none');
  });

  test('"No, Continue" and the backdrop close it; "Yes, Cancel" asks the core', async () => {
    await screen.emit('downloadProgress', { percent: 10, speedBytes: 0, etaSeconds: 0 });
    await screen.page.click('#cancelBtn');
    expect((await screen.state()).cancelModal).toBe('flex');
    await screen.page.click('#cancelModalNo');
    expect((await screen.state()).cancelModal).toBe('none');

    await screen.page.click('#cancelBtn');
    await screen.page.click('.cancel-modal-content h3');
    expect((await screen.state()).cancelModal).toBe('flex');
    await screen.page.mouse.click(20, 20);
    expect((await screen.state()).cancelModal).toBe('none');
    expect(await screen.calls('CancelDownload')).toHaveLength(0);

    await screen.page.click('#cancelBtn');
    await screen.page.click('#cancelModalYes');
    expect((await screen.state()).cancelModal).toBe('none');
    expect(await screen.calls('CancelDownload')).toHaveLength(1);
  });

  test.each([
    ['finishes', 'updateComplete', []],
    ['fails', 'downloadFailed', ['digest mismatch']],
  ])('closes when the download %s by itself', async (_, event, payload) => {
    await screen.emit('downloadProgress', { percent: 10, speedBytes: 0, etaSeconds: 0 });
    await screen.page.click('#cancelBtn');
    expect((await screen.state()).cancelModal).toBe('flex');
    await screen.emit(event, ...payload);
    expect((await screen.state()).cancelModal).toBe('none');
    expect(await screen.calls('CancelDownload')).toHaveLength(0);
  });
});

describe('verification events', () => {
  test('only write to the console', async () => {
    const before = await screen.state();
    await screen.emit('verifyStarted');
    await screen.emit('verifyComplete');
    await screen.emit('verifyFailed', 'manifest unreachable');
    expect(await screen.state()).toEqual(before);
    expect(await consoleTexts()).toEqual([
      'log:Game files verification started',
      'log:Game files verification completed',
      'log:Game files verification failed: manifest unreachable',
    ]);
  });
});
