// The "What's New in Launcher" dialog against the loopback web host.
import { afterEach, describe, expect, test } from 'vitest';
import { inject } from 'vitest';
import { eventually, STATUS, useTab } from '../support/browser.js';

const tab = useTab();
let screen;
afterEach(() => screen?.close());

const running = (launcherVersion) => ({ GetStatus: { resolve: { ...STATUS, launcherVersion } } });

// Opens the screen as at a first start of that launcher version.
async function firstStart(version, answers = {}) {
  screen = await tab.open({ answers: { ...running(version), ...answers }, seen: null });
  await dialogShown();
}

function dialogShown() {
  return eventually(async () => expect((await screen.state()).changelogModal).toBe('flex'));
}

const body = () => screen.page.locator('#launcherChangelogBody').evaluate((el) => el.innerHTML);
const bodyText = () => screen.page.locator('#launcherChangelogBody').evaluate((el) => el.innerText.trim());
const consoleTexts = async () => (await screen.consoleLines()).map((l) => `${l.level}:${l.text}`);

describe('release notes that the host serves', () => {
  test('a page with an h2 and a footer shows the elements between them', async () => {
    await firstStart('1.2.0');
    expect(await screen.text('#launcherChangelogVer')).toBe('v1.2.0');
    expect(await body()).toBe(
      '<h2>Version 1.2.0</h2><p>Faster start-up.</p><h3>Fixes</h3>' +
        '<ul><li>Window remembers its place</li><li>Clearer errors</li></ul>',
    );
    expect(await screen.page.evaluate(() => window.__headScriptRan)).toBeUndefined();
    expect(screen.requests).toContain(`${inject('webHost')}/downloads/changelogs/launcher-v1.2.0.html`);
  });

  test('a page with only a container shows its content', async () => {
    await firstStart('1.3.0');
    expect(await body()).toBe('<h3>Container notes</h3><ul><li>Only in the container</li></ul>');
  });

  test('markup with active content is cleaned; links open in the browser or not at all', async () => {
    await firstStart('1.5.0');
    const markup = await body();
    expect(markup).toContain('<h2>Version 1.5.0</h2>');
    expect(markup).toContain('web link');
    for (const banned of ['<script', 'onclick', 'onerror', 'javascript:', '<iframe', '<form', '<input', '<button', '<style', 'style=', 'target=']) {
      expect(markup).not.toContain(banned);
    }
    // The notes keep no ids: their elements are found by their text.
    const inNotes = (text) => screen.page.locator('#launcherChangelogBody').getByText(text, { exact: true });
    await inNotes('Notes').click();
    await inNotes('script link').click();
    await inNotes('web link').click();
    await inNotes('relative link').click();
    await screen.settled();
    expect(await screen.page.evaluate(() => window.__pwned)).toBeUndefined();
    expect(await screen.calls('OpenURL')).toEqual([
      ['https://example.org/notes'],
      [`${inject('webHost')}/downloads/changelogs/more-notes.html`],
    ]);
    expect(new URL(screen.page.url()).pathname).toBe('/');
    // The cleaned notes cannot lay themselves over the screen.
    expect(await inNotes('styled').evaluate((p) => getComputedStyle(p).position)).toBe('static');
  });

  test('notes keep their formatting but not the names of the screen', async () => {
    await firstStart('1.7.0');
    expect(await body()).toBe(
      '<h2>Version 1.7.0</h2><div><p>Got it!</p></div><p>Status from the notes</p><h3>Highlights</h3>' +
        '<ul><li>A <strong>bold</strong> and an <em>emphasised</em> entry</li></ul>' +
        '<ol><li><a href="https://example.org/more">more</a></li></ol><p><label>Play now</label></p>',
    );
    await screen.page.locator('#launcherChangelogBody').getByText('Play now').click();
    expect(await screen.calls('LaunchGame')).toEqual([]);
    const own = await screen.page.evaluate(() => ({
      version: document.getElementById('launcherChangelogVer').textContent,
      status: Boolean(document.getElementById('statusText').closest('.bottom-panel')),
      play: document.getElementById('playBtn').tagName,
    }));
    expect(own).toEqual({ version: 'v1.7.0', status: true, play: 'BUTTON' });

    // "Got it!" stays on top at its centre, and a click there closes the dialog.
    const dismiss = await screen.page.evaluate(() => {
      const button = document.getElementById('launcherChangelogDismiss');
      const r = button.getBoundingClientRect();
      const x = (r.left + r.right) / 2;
      const y = (r.top + r.bottom) / 2;
      return { x, y, onTop: document.elementFromPoint(x, y) === button };
    });
    expect(dismiss.onTop).toBe(true);
    await screen.page.mouse.click(dismiss.x, dismiss.y);
    expect((await screen.state()).changelogModal).toBe('none');
  });

  test('long notes scroll inside the dialog, not the page', async () => {
    await firstStart('1.6.0');
    const sizes = await screen.page.evaluate(() => {
      const b = document.getElementById('launcherChangelogBody');
      const dialog = document.querySelector('.launcher-changelog-content').getBoundingClientRect();
      return {
        scrolls: b.scrollHeight > b.clientHeight,
        dialogBottom: dialog.bottom,
        footerShown: document.getElementById('launcherChangelogDismiss').getBoundingClientRect().bottom <= dialog.bottom,
        pageScrolls: document.scrollingElement.scrollHeight > document.scrollingElement.clientHeight,
      };
    });
    expect(sizes).toEqual({ scrolls: true, dialogBottom: expect.any(Number), footerShown: true, pageScrolls: false });
    expect(sizes.dialogBottom).toBeLessThanOrEqual(720 * 0.9 + 1);
  });
});

describe('fallback', () => {
  test.each([
    ['an unusable page', '1.4.0', 'Could not parse changelog'],
    ['a server error', '7.7.7', 'HTTP 500'],
    ['a missing page', '3.1.4', 'HTTP 404'],
    ['no network', '9.9.9', null],
  ])('%s shows the two fallback paragraphs', async (_, version, reason) => {
    await firstStart(version);
    const paragraphs = await screen.page.$$eval('#launcherChangelogBody > p', (ps) => ps.map((p) => p.textContent));
    expect(paragraphs).toEqual([`Unable to load changelog for v${version}.`, 'Check the website for details.']);
    const errors = (await consoleTexts()).filter((line) => line.startsWith('error:Failed to load launcher changelog:'));
    expect(errors).toHaveLength(1);
    if (reason) expect(errors[0]).toBe(`error:Failed to load launcher changelog: ${reason}`);
  });

  test('the dialog shows only once the fetch has ended', async () => {
    const address = `${inject('webHost')}/downloads/changelogs/launcher-v1.2.0.html`;
    let release;
    const released = new Promise((resolve) => {
      release = resolve;
    });
    await tab.page.route(address, async (route) => {
      await released;
      await route.continue();
    });
    try {
      screen = await tab.open({ answers: running('1.2.0'), seen: null });
      await screen.settled();
      expect((await screen.state()).changelogModal).toBe('none');
      expect(await bodyText()).toBe('Loading changelog...');
      release();
      await dialogShown();
      expect(await bodyText()).toContain('Faster start-up.');
    } finally {
      await tab.page.unroute(address);
    }
  });
});

describe('once per launcher version', () => {
  test('"Got it!" stores the version, and the dialog stays shut at the next start', async () => {
    await firstStart('1.2.0');
    await screen.page.click('#launcherChangelogDismiss');
    expect((await screen.state()).changelogModal).toBe('none');
    expect(await screen.page.evaluate(() => localStorage.getItem('launcherChangelogSeen'))).toBe('1.2.0');
    screen.close();

    screen = await tab.open({ answers: running('1.2.0'), seen: undefined });
    await screen.advance(3000);
    expect((await screen.state()).changelogModal).toBe('none');
    screen.close();

    // After a launcher update the new version's notes open once by themselves.
    screen = await tab.open({ answers: running('1.3.0'), seen: undefined });
    await dialogShown();
    expect(await screen.text('#launcherChangelogVer')).toBe('v1.3.0');
  });

  test('the settings dialog opens it over itself for the running version', async () => {
    screen = await tab.open({ answers: running('1.2.0') });
    await screen.page.click('#settingsBtn');
    await screen.page.click('#viewChangelogBtn');
    await dialogShown();
    expect(await screen.state()).toMatchObject({ settingsModal: 'flex', changelogModal: 'flex' });
    expect(await screen.calls('GetStatus')).toHaveLength(1);
    const hit = await screen.page.evaluate(() => document.elementFromPoint(640, 700).closest('[id]')?.id);
    expect(hit).toBe('launcherChangelogModal');
    await screen.page.click('#launcherChangelogDismiss');
    expect(await screen.state()).toMatchObject({ settingsModal: 'flex', changelogModal: 'none' });
  });

  test('without a known version it asks the core, then falls back to the version shown', async () => {
    screen = await tab.open({ answers: { GetStatus: { reject: 'core not ready' } } });
    await screen.page.click('#settingsBtn');
    await screen.page.click('#viewChangelogBtn');
    await dialogShown();
    expect(await screen.calls('GetStatus')).toHaveLength(2);
    expect(await consoleTexts()).toContain('error:Failed to fetch launcher status for changelog: core not ready');
    expect(await screen.text('#launcherChangelogVer')).toBe('v0.0.0');
    expect(await bodyText()).toContain('Version 0.0.0');
  });
});
