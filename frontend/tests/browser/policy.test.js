// The page's content security policy, the guard behind the cleaning of release
// notes: markup that reaches the screen uncleaned runs no script, applies no
// style of its own and reaches no other host, while the page's own work is
// never refused.
import { afterEach, describe, expect, test } from 'vitest';
import { inject } from 'vitest';
import { eventually, STATUS, useTab } from '../support/browser.js';

const tab = useTab();
let screen;
let extraTab;
afterEach(async () => {
  screen?.close();
  await extraTab?.close();
  extraTab = undefined;
});

// A notes page that tries every way of running script and of restyling the
// screen. Each script that runs records itself in window.__ran.
const record = (what) => `(window.__ran ??= []).push('${what}')`;
const HOSTILE_NOTES = (webHost) => `
<h2>Version 6.6.6</h2>
<script>${record('inline script')}</script>
<img src="/no-such-image.png" onerror="${record('event handler')}">
<a href="javascript:${record('script address')}">script address</a>
<script src="${webHost}/downloads/notes.js"></script>
<link rel="stylesheet" href="${webHost}/downloads/notes.css">
<style>.update-button { visibility: hidden; }</style>
<p style="position: fixed; inset: 0; z-index: 99999">cover</p>`;

const EVERY_SCRIPT = [
  'inline script', 'event handler', 'script address', 'script from the web host', 'eval', 'function from text',
];

// Puts the notes into the screen as if the cleaning had let them through (a
// fragment parsed in the page, whose scripts run when inserted), follows the
// script address outside the dialog's own link handling, and compiles text as
// script in the page. The browser's test driver may compile text itself, so
// that last step runs later, from an event of the page's own.
async function slipPastTheCleaning(page, markup) {
  await page.evaluate((notes) => {
    document.body.append(document.createRange().createContextualFragment(notes));
    document.querySelector('a[href^="javascript:"]').click();
    const later = new Image();
    later.addEventListener('error', () => {
      try {
        window.eval("(window.__ran ??= []).push('eval')");
      } catch {
        // refused
      }
      try {
        new Function("(window.__ran ??= []).push('function from text')")();
      } catch {
        // refused
      }
    });
    later.src = '/no-such-image.png?later';
  }, markup);
}

function effects(page) {
  return page.evaluate(() => {
    const cover = [...document.querySelectorAll('p')].find((p) => p.textContent === 'cover');
    return {
      ran: [...(window.__ran ?? [])].sort(),
      updateButton: getComputedStyle(document.getElementById('updateBtn')).visibility,
      playButton: getComputedStyle(document.getElementById('playBtn')).visibility,
      cover: getComputedStyle(cover).position,
    };
  });
}

const directives = async () => [...new Set((await screen.violations()).map((v) => v.directive))].sort();

describe('notes that slipped past the cleaning', () => {
  test('run no script and restyle nothing', async () => {
    screen = await tab.open();
    await slipPastTheCleaning(screen.page, HOSTILE_NOTES(inject('webHost')));
    // Every attempt is refused and reported before anything could have run.
    await eventually(async () =>
      expect(await directives()).toEqual([
        'script-src', 'script-src-attr', 'script-src-elem', 'style-src-attr', 'style-src-elem',
      ]),
    );
    const blocked = (await screen.violations()).map((v) => v.blocked);
    expect(blocked).toEqual(expect.arrayContaining([
      `${inject('webHost')}/downloads/notes.js`, `${inject('webHost')}/downloads/notes.css`, 'inline', 'eval',
    ]));
    expect(await effects(screen.page)).toEqual({
      ran: [], updateButton: 'visible', playButton: 'visible', cover: 'static',
    });
  });

  // The same notes in a tab that ignores the policy: every attempt works, so
  // the test above shows the policy at work and not a harmless fixture.
  test('run everything once the policy is bypassed', async () => {
    extraTab = await tab.openTab({ bypassCSP: true });
    screen = await extraTab.open();
    await slipPastTheCleaning(screen.page, HOSTILE_NOTES(inject('webHost')));
    await eventually(async () => expect((await effects(screen.page)).ran).toEqual([...EVERY_SCRIPT].sort()));
    expect(await effects(screen.page)).toMatchObject({ updateButton: 'hidden', playButton: 'hidden', cover: 'fixed' });
  });
});

describe('connections', () => {
  test('reach the product web host and nothing else', async () => {
    screen = await tab.open();
    const webHost = inject('webHost');
    const outcomes = await screen.page.evaluate(async (hostUrl) => {
      const attempt = (url) => fetch(url).then((r) => `status ${r.status}`, (e) => e.name);
      return {
        webHost: await attempt(`${hostUrl}/downloads/changelogs/launcher-v1.2.0.html`),
        elsewhere: await attempt('https://example.org/collect'),
      };
    }, webHost);
    expect(outcomes).toEqual({ webHost: 'status 200', elsewhere: 'TypeError' });
    await eventually(async () =>
      expect(await screen.violations()).toContainEqual({ directive: 'connect-src', blocked: 'https://example.org/collect' }),
    );
  });
});

describe('the page itself', () => {
  test('loads, animates, shows notes and opens its dialogs without a refusal', async () => {
    screen = await tab.open({
      answers: { GetStatus: { resolve: { ...STATUS, launcherVersion: '1.2.0' } }, CheckLauncherUpdateAvailable: { resolve: true } },
      seen: null,
      still: false,
    });
    await eventually(async () => expect((await screen.state()).changelogModal).toBe('flex'));
    await screen.page.evaluate(async () => {
      await document.fonts.ready;
      await document.fonts.load('900 18px "Font Awesome 6 Free"');
      await document.fonts.load('400 18px "Font Awesome 6 Brands"');
    });
    await screen.page.click('#launcherChangelogDismiss');
    await screen.advance(3000);
    await screen.emit('downloadProgress', { percent: 42, speedBytes: 1024, etaSeconds: 60 });
    await screen.page.click('#cancelBtn');
    await screen.page.click('#cancelModalNo');
    await screen.page.click('#settingsBtn');
    const shown = await screen.page.evaluate(() => ({
      settings: getComputedStyle(document.getElementById('settingsModal')).display,
      updateStatus: getComputedStyle(document.getElementById('updateStatus')).display,
      particles: document.querySelectorAll('.particle').length,
      gear: getComputedStyle(document.querySelector('.fa-gear'), '::before').content !== 'none',
    }));
    expect(shown).toEqual({ settings: 'flex', updateStatus: 'block', particles: 30, gear: true });
    expect(await screen.violations()).toEqual([]);
  });
});
