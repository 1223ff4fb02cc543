// Measured layout at 1280x720, the icon set served from the page's own assets,
// and screenshots of the idle screen and each overlay (test-artifacts/).
import { afterEach, describe, expect, test } from 'vitest';
import { inject } from 'vitest';
import { eventually, STATUS, useTab } from '../support/browser.js';

const tab = useTab();
let screen;
afterEach(() => screen?.close());

function boxes(selectors) {
  return screen.page.evaluate((list) => {
    const out = {};
    for (const selector of list) {
      const r = document.querySelector(selector).getBoundingClientRect();
      out[selector] = { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    }
    return out;
  }, selectors);
}

const hitAt = (x, y) =>
  screen.page.evaluate(([px, py]) => {
    const el = document.elementFromPoint(px, py);
    return { id: el.closest('[id]')?.id ?? null, inBackground: Boolean(el.closest('.background')) };
  }, [x, y]);

describe('layout at 1280x720', () => {
  test('panels, buttons and the progress row sit where they belong', async () => {
    screen = await tab.open();
    const b = await boxes([
      '.connect-panel', '.changelog-panel', '.top-bar', '.logo', '#settingsBtn', '#minimizeBtn', '#closeBtn',
      '.progress-container', '.progress-bar', '#pauseBtn', '#cancelBtn', '#statusText', '#updateBtn',
      '#playBtn', '.bottom-panel', '.right-panel', '.update-badge',
    ]);
    expect(b['.connect-panel']).toMatchObject({ left: 45, top: 150, width: 260, height: 450, bottom: 600 });
    expect(b['.changelog-panel']).toMatchObject({ left: 330, top: 150, width: 430, height: 450, bottom: 600 });
    // The five links fit inside the community panel (its border is 1 wide).
    const lastLink = (await boxes(['#supportLink']))['#supportLink'];
    expect(lastLink.bottom).toBeLessThanOrEqual(600 - 1);

    // Window buttons: 40x40, 10 apart, 15 from the top and right edges.
    for (const id of ['#settingsBtn', '#minimizeBtn', '#closeBtn']) expect(b[id]).toMatchObject({ width: 40, height: 40, top: 15 });
    expect(b['#closeBtn'].right).toBe(1265);
    expect(b['#closeBtn'].left - b['#minimizeBtn'].right).toBe(10);
    expect(b['#minimizeBtn'].left - b['#settingsBtn'].right).toBe(10);

    // The logo: 120 high, centred, its middle on the top bar's bottom edge.
    expect(b['.logo'].height).toBe(120);
    expect(b['.logo'].width).toBeCloseTo((694 / 241) * 120, 0);
    expect((b['.logo'].left + b['.logo'].right) / 2).toBeCloseTo(640, 0);
    expect((b['.logo'].top + b['.logo'].bottom) / 2).toBeCloseTo(b['.top-bar'].bottom, 0);
    expect(b['.logo'].bottom).toBeLessThan(b['.connect-panel'].top);

    // Progress row: bar 15 high, at most 850 wide; pause and cancel beside it.
    expect(b['.progress-container'].width).toBeLessThanOrEqual(850);
    expect(b['.progress-bar'].height).toBe(15);
    expect(b['#pauseBtn']).toMatchObject({ width: 30, height: 30 });
    expect(b['#cancelBtn']).toMatchObject({ width: 30, height: 30 });
    expect(b['#pauseBtn'].right).toBe(b['.progress-container'].right + 40);
    expect(b['#cancelBtn'].right).toBe(b['.progress-container'].right + 80);
    expect(b['#pauseBtn'].left - b['.progress-bar'].right).toBe(10);
    for (const id of ['#pauseBtn', '#cancelBtn']) {
      expect((b[id].top + b[id].bottom) / 2).toBeCloseTo((b['.progress-bar'].top + b['.progress-bar'].bottom) / 2, 0);
    }
    expect(b['#statusText'].width).toBe(850);
    expect(b['#statusText'].height).toBeGreaterThanOrEqual(24);
    expect(b['#cancelBtn'].right).toBeLessThan(b['.right-panel'].left);

    // Right column: play 200x80; update 200x40 right-aligned, 10 above it.
    expect(b['#playBtn']).toMatchObject({ width: 200, height: 80, right: 1250 });
    expect(b['#updateBtn']).toMatchObject({ width: 200, height: 40, right: 1250 });
    expect(b['#playBtn'].top - b['#updateBtn'].bottom).toBe(10);
    expect(b['#updateBtn'].top - b['.right-panel'].top).toBe(-50);
    expect(b['.right-panel'].top - b['.bottom-panel'].top).toBe(10);
    expect(b['.bottom-panel'].bottom).toBe(720);
    expect(b['#playBtn'].bottom).toBeLessThanOrEqual(720);

    // Nothing but the backdrop right of the patch notes, between the bars.
    for (const [x, y] of [[800, 200], [1000, 350], [1250, 550]]) expect((await hitAt(x, y)).inBackground).toBe(true);
  });

  test('retry takes the update button\'s place', async () => {
    screen = await tab.open();
    const update = (await boxes(['#updateBtn']))['#updateBtn'];
    await screen.emit('downloadFailed', 'x');
    const retry = (await boxes(['#retryBtn']))['#retryBtn'];
    expect(retry).toEqual(update);
  });

  test('layers: the overlays catch clicks meant for the page behind them', async () => {
    screen = await tab.open();
    const layers = await screen.page.evaluate(() =>
      Object.fromEntries(
        ['.background', '.particles', '.connect-panel', '.changelog-panel', '.logo-container', '.top-bar', '.bottom-panel',
          '.settings-modal', '.cancel-modal', '.launcher-changelog-modal'].map((s) => [s, getComputedStyle(document.querySelector(s)).zIndex]),
      ),
    );
    expect(layers).toEqual({
      '.background': '0', '.particles': '1', '.connect-panel': '5', '.changelog-panel': '5', '.logo-container': '5',
      '.top-bar': '10', '.bottom-panel': '10', '.settings-modal': '1000', '.cancel-modal': '1000', '.launcher-changelog-modal': '2000',
    });
    await screen.page.click('#settingsBtn');
    expect((await hitAt(1150, 675)).id).toBe('settingsModal');
    await screen.page.mouse.click(1150, 675);
    expect(await screen.calls('LaunchGame')).toHaveLength(0);

    await screen.emit('downloadProgress', { percent: 5, speedBytes: 0, etaSeconds: 0 });
    await screen.page.click('#cancelBtn');
    expect((await hitAt(1150, 675)).id).toBe('cancelModal');
    expect((await hitAt(100, 300)).id).toBe('cancelModal');
  });

  test('the top bar is the drag region; its buttons are not', async () => {
    screen = await tab.open();
    const marks = await screen.page.evaluate(() => ({
      region: [...document.querySelectorAll('[data-drag-region]')].map((el) => el.className),
      noDrag: [...document.querySelectorAll('[data-no-drag]')].map((el) => el.className),
    }));
    expect(marks).toEqual({ region: ['top-bar'], noDrag: ['window-controls'] });
  });

  test('long patch notes scroll inside their panel; the page never scrolls', async () => {
    screen = await tab.open();
    const result = await screen.page.evaluate(() => {
      const content = document.getElementById('changelogContent');
      content.insertAdjacentHTML('beforeend', `<ul>${'<li>Another entry</li>'.repeat(60)}</ul>`);
      const doc = document.scrollingElement;
      return {
        contentHeight: content.getBoundingClientRect().height,
        scrolls: content.scrollHeight > content.clientHeight,
        overflowY: getComputedStyle(content).overflowY,
        pageScrolls: doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth,
        panelBottom: document.getElementById('changelogPanel').getBoundingClientRect().bottom,
      };
    });
    expect(result).toEqual({ contentHeight: 380, scrolls: true, overflowY: 'auto', pageScrolls: false, panelBottom: 600 });
  });
});

describe('icon set', () => {
  test('comes from the page\'s own assets and draws without any other host', async () => {
    screen = await tab.open();
    const fonts = await screen.page.evaluate(async () => {
      await document.fonts.ready;
      await Promise.all([
        document.fonts.load('900 18px "Font Awesome 6 Free"'),
        document.fonts.load('400 18px "Font Awesome 6 Brands"'),
      ]);
      const glyph = (selector) => getComputedStyle(document.querySelector(selector), '::before').content;
      return {
        solid: document.fonts.check('900 18px "Font Awesome 6 Free"'),
        brands: document.fonts.check('400 18px "Font Awesome 6 Brands"'),
        gear: glyph('.fa-gear'),
        discord: glyph('.fa-discord'),
      };
    });
    expect(fonts.solid).toBe(true);
    expect(fonts.brands).toBe(true);
    expect(fonts.gear).not.toMatch(/^(none|normal|"")$/);
    expect(fonts.discord).not.toMatch(/^(none|normal|"")$/);
    const page = new URL(inject('screenUrl')).origin;
    expect(screen.requests.filter((url) => new URL(url).origin !== page)).toEqual([]);
    expect(screen.requests.some((url) => /\/assets\/fa-solid-900-[^/]+\.woff2$/.test(url))).toBe(true);
  });
});

describe('screenshots', () => {
  async function shoot(name) {
    await screen.page.evaluate(() => document.fonts.ready);
    await screen.screenshot(name);
  }

  test('idle, downloading, cancel confirmation, failed and settings', async () => {
    screen = await tab.open({ answers: { CheckLauncherUpdateAvailable: { resolve: true } }, still: false });
    await shoot('01-idle');

    await screen.emit('downloadProgress', { percent: 42.4, speedBytes: 1.5 * 1024 * 1024, etaSeconds: 95 });
    await screen.emit('statusUpdate', 'Downloading update...');
    await shoot('02-downloading');

    await screen.page.click('#cancelBtn');
    await shoot('03-cancel-confirmation');
    await screen.page.click('#cancelModalNo');

    await screen.emit('downloadFailed', 'digest mismatch');
    await screen.emit('statusUpdate', 'Update failed');
    await shoot('04-failed-retry');

    await screen.page.click('#settingsBtn');
    await shoot('05-settings');
    await screen.page.click('#closeModalBtn');

    await screen.advance(2000);
    await screen.page.click('#settingsBtn');
    await shoot('06-settings-launcher-update');
    await screen.page.click('#closeModalBtn');
  }, 60000);

  test('the launcher changelog dialog with notes and with the fallback', async () => {
    screen = await tab.open({ answers: { GetStatus: { resolve: { ...STATUS, launcherVersion: '1.2.0' } } }, seen: null, still: false });
    await eventually(async () => expect((await screen.state()).changelogModal).toBe('flex'));
    await shoot('07-launcher-changelog');
    screen.close();

    screen = await tab.open({ answers: { GetStatus: { resolve: { ...STATUS, launcherVersion: '9.9.9' } } }, seen: null, still: false });
    await eventually(async () => expect((await screen.state()).changelogModal).toBe('flex'));
    await shoot('08-launcher-changelog-fallback');
  }, 60000);
});
