import { describe, expect, test } from 'vitest';
import bridgeNames from '../../src/bridgeNames.json' with { type: 'json' };
import { STATUS, useTab } from '../support/browser.js';

const tab = useTab();

const IDS_IN_ORDER = [
  'app', 'particles', 'settingsBtn', 'updateBadge', 'minimizeBtn', 'closeBtn', 'settingsModal',
  'launcherVersionDisplay', 'closeModalBtn', 'launcherUpdateFailure', 'launcherUpdateFailureText',
  'launcherUpdateFailureReason', 'launcherUpdateBtn', 'updateStatus', 'applyUpdateBtn',
  'viewChangelogBtn', 'verifyFilesBtn', 'speedLimitToggle', 'speedLimitInput', 'speedLimitNote',
  'changelogPanel', 'changelogVersion', 'changelogContent',
  'connectPanel', 'discordLink', 'twitterLink', 'patreonLink', 'websiteLink', 'supportLink',
  'launcherChangelogModal', 'launcherChangelogVer', 'launcherChangelogBody', 'launcherChangelogDismiss',
  'progressContainer', 'progressFill', 'progressText', 'pauseBtn', 'cancelBtn', 'cancelModal',
  'cancelModalYes', 'cancelModalNo', 'statusText', 'updateBtn', 'retryBtn', 'playBtn',
];

// Element: tooltip | icon classes | text, as shown before the core answers.
const CONTROLS = {
  settingsBtn: 'Settings|fa-solid fa-gear|',
  minimizeBtn: 'Minimize|fa-solid fa-minus|',
  closeBtn: 'Close|fa-solid fa-xmark|',
  closeModalBtn: '|fa-solid fa-xmark|',
  launcherUpdateBtn: '|fa-solid fa-arrow-up-from-bracket|Check for Launcher Updates',
  applyUpdateBtn: '|fa-solid fa-download|Update Launcher',
  viewChangelogBtn: '|fa-solid fa-scroll|View Launcher Changelog',
  verifyFilesBtn: '|fa-solid fa-shield-halved|Verify Game Files',
  discordLink: 'Join our Discord|fa-brands fa-discord|Discord Join our Community',
  twitterLink: 'Follow us on X|fa-brands fa-x-twitter|X (Twitter) Follow live updates',
  patreonLink: 'Support us on Patreon|fa-brands fa-patreon|Patreon Become a Founder',
  websiteLink: 'Visit the Vaelmoor website|fa-solid fa-globe|Website Visit Official Website',
  supportLink: 'Need help?|fa-solid fa-headset|Support Need Help?',
  launcherChangelogDismiss: '||Got it!',
  pauseBtn: '|fa-solid fa-pause|',
  cancelBtn: '|fa-solid fa-xmark|',
  cancelModalYes: '||Yes, Cancel',
  cancelModalNo: '||No, Continue',
  updateBtn: '||Check for Updates',
  retryBtn: '|fa-solid fa-rotate-right|Retry Download',
  playBtn: '||PLAY',
};

const TEXTS = {
  launcherVersionDisplay: 'Launcher v0.0.0',
  changelogVersion: 'v0.0.0',
  changelogContent: 'Loading patch notes...',
  launcherChangelogVer: 'v0.0.0',
  launcherChangelogBody: 'Loading changelog...',
  progressText: '0%',
  statusText: 'Ready to play',
  updateStatus: 'New launcher update available! Update Launcher',
};

function describeControls(page) {
  return page.evaluate((ids) => {
    const out = {};
    for (const id of ids) {
      const el = document.getElementById(id);
      const icon = el.querySelector('i');
      out[id] = `${el.title}|${icon ? icon.className : ''}|${el.textContent.replace(/\s+/g, ' ').trim()}`;
    }
    return out;
  }, Object.keys(CONTROLS));
}

describe('before the core answers', () => {
  test('the whole screen is in place with its first texts and states', async () => {
    const screen = await tab.open({ answers: { GetStatus: { hold: true } } });
    const page = screen.page;
    expect(await page.evaluate(() => [...document.querySelectorAll('[id]')].map((el) => el.id))).toEqual(IDS_IN_ORDER);
    expect(await page.title()).toBe('Vaelmoor Launcher');
    expect(await describeControls(page)).toEqual(CONTROLS);
    const texts = await page.evaluate(
      (ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent.replace(/\s+/g, ' ').trim()])),
      Object.keys(TEXTS),
    );
    expect(texts).toEqual(TEXTS);
    expect(await screen.state()).toMatchObject({
      barText: '0%',
      fillWidth: '',
      pauseDisabled: true,
      cancelDisabled: true,
      settingsModal: 'none',
      cancelModal: 'none',
      changelogModal: 'none',
      badge: 'none',
      updateStatus: 'none',
      launcherUpdateFailure: 'none',
      retryBtn: 'none',
      updateBtn: 'block',
    });
    const logo = await page.locator('img.logo').evaluate((img) => ({
      alt: img.alt,
      path: new URL(img.src).pathname,
      size: [img.naturalWidth, img.naturalHeight],
    }));
    expect(logo.alt).toBe('Vaelmoor');
    expect(logo.path).toMatch(/^\/assets\/.+\.png$/);
    expect(logo.size).toEqual([694, 241]);
    await screen.close();
  });

  test('one listener for each of the twelve events, and thirty particles in their ranges', async () => {
    const screen = await tab.open({ still: false });
    expect(await screen.page.evaluate(() => window.__fake.listenerCounts())).toEqual(
      Object.fromEntries(bridgeNames.events.map((name) => [name, 1])),
    );
    const particles = await screen.page.$$eval('#particles .particle', (all) =>
      all.map((p) => ({
        left: parseFloat(p.style.left),
        bottom: p.style.bottom,
        width: parseFloat(p.style.width),
        height: parseFloat(p.style.height),
        duration: parseFloat(p.style.animationDuration),
        delay: parseFloat(p.style.animationDelay),
        drift: parseFloat(p.style.getPropertyValue('--drift')),
        opacity: parseFloat(p.style.opacity),
        animation: getComputedStyle(p).animationName,
      })),
    );
    expect(particles).toHaveLength(30);
    for (const p of particles) {
      expect(p.left).toBeGreaterThanOrEqual(0);
      expect(p.left).toBeLessThanOrEqual(100);
      expect(p.bottom).toMatch(/^0(px)?$/);
      expect(p.width).toBe(p.height);
      expect(p.width).toBeGreaterThanOrEqual(2);
      expect(p.width).toBeLessThanOrEqual(4);
      expect(p.duration).toBeGreaterThanOrEqual(8);
      expect(p.duration).toBeLessThanOrEqual(15);
      expect(p.delay).toBeGreaterThanOrEqual(0);
      expect(p.delay).toBeLessThanOrEqual(5);
      expect(Math.abs(p.drift)).toBeLessThanOrEqual(50);
      expect(p.opacity).toBeGreaterThanOrEqual(0.3);
      expect(p.opacity).toBeLessThanOrEqual(0.6);
      expect(p.animation).toBe('float');
    }
    // Random, not one copy thirty times.
    expect(new Set(particles.map((p) => p.left)).size).toBeGreaterThan(20);
    await screen.close();
  });
});

describe('when the core answers', () => {
  test('the status, versions and built-in patch notes fill in', async () => {
    const screen = await tab.open();
    expect(await screen.state()).toMatchObject({ status: 'Ready to play', barText: '100%', fillWidth: '100%' });
    expect(await screen.text('#launcherVersionDisplay')).toBe('Launcher v0.7.0');
    expect(await screen.text('#changelogVersion')).toBe('Pre-Alpha v0.9');
    const sections = await screen.page.$$eval('#changelogContent h4', (headings) =>
      headings.map((h) => [h.textContent, h.nextElementSibling.querySelectorAll('li').length]),
    );
    expect(sections).toEqual([
      ['\u2728 New Features', 4],
      ['\u{1F527} Improvements', 4],
      ['\u{1F41B} Bug Fixes', 5],
    ]);
    await screen.close();
  });

  test('another first status leaves the bar empty', async () => {
    const screen = await tab.open({
      answers: { GetStatus: { resolve: { ...STATUS, status: 'Checking for updates...' } } },
    });
    expect(await screen.state()).toMatchObject({ status: 'Checking for updates...', barText: '0%', fillWidth: '' });
    await screen.close();
  });

  test('a rejected first status leaves the first texts in place', async () => {
    const screen = await tab.open({ answers: { GetStatus: { reject: 'not ready' } } });
    await screen.settled();
    expect(await screen.text('#launcherVersionDisplay')).toBe('Launcher v0.0.0');
    expect(await screen.text('#changelogContent')).toContain('Loading patch notes...');
    expect(await screen.state()).toMatchObject({ status: 'Ready to play', barText: '0%', changelogModal: 'none' });
    expect(screen.pageErrors).toEqual([]);
    await screen.close();
  });
});

describe('start-up timers', () => {
  test('the game check runs after 1 s and the launcher check after 2 s', async () => {
    const screen = await tab.open({ answers: { CheckLauncherUpdateAvailable: { resolve: true } } });
    await screen.advance(999);
    expect(await screen.calls('CheckForUpdates')).toHaveLength(0);
    await screen.advance(1);
    expect(await screen.calls('CheckForUpdates')).toHaveLength(1);
    await screen.advance(999);
    expect(await screen.calls('CheckLauncherUpdateAvailable')).toHaveLength(0);
    expect((await screen.state()).badge).toBe('none');
    await screen.advance(1);
    expect(await screen.calls('CheckLauncherUpdateAvailable')).toHaveLength(1);
    expect((await screen.state()).badge).toBe('block');
    await screen.advance(60000);
    expect(await screen.calls('CheckForUpdates')).toHaveLength(1);
    expect(await screen.calls('CheckLauncherUpdateAvailable')).toHaveLength(1);
    await screen.close();
  });

  test.each([
    ['no update', { resolve: false }, null],
    ['a failed check', { reject: 'manifest unreachable' }, 'Launcher update check failed: manifest unreachable'],
  ])('the launcher check finding %s shows no badge', async (_, answer, consoleLine) => {
    const screen = await tab.open({ answers: { CheckLauncherUpdateAvailable: answer } });
    await screen.advance(2000);
    expect((await screen.state()).badge).toBe('none');
    const lines = (await screen.consoleLines()).map((l) => l.text);
    if (consoleLine) expect(lines).toContain(consoleLine);
    else expect(lines).toEqual([]);
    await screen.close();
  });
});

describe('without the launcher core', () => {
  test('the page still loads and a call reports the missing bridge', async () => {
    const screen = await tab.open({ withBridge: false });
    await screen.advance(3000);
    await screen.page.click('#playBtn');
    expect((await screen.state()).status).toBe('Launch error: bridge unavailable');
    expect(screen.pageErrors).toEqual([]);
    await screen.close();
  });
});
