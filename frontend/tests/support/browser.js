// Drives Debian's chromium against the built page with a fake core.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, inject } from 'vitest';
import { OPERATIONS } from '../../src/bridge.js';
import { installFakeBridge } from './fakeBridge.js';

const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
export const ARTIFACTS = fileURLToPath(new URL('../../test-artifacts/', import.meta.url));

const CLOCK_START = Date.UTC(2025, 0, 1);

export const STATUS = { status: 'Ready to play', progress: 0, launcherVersion: '0.7.0' };

// Playwright starts chromium with a fresh temporary --user-data-dir of its own
// (it refuses the flag from outside) and removes it on close.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Nothing but loopback resolves: the tests never reach another host.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  return { browser, close: () => browser.close() };
}

// One tab per test file: a context with frozen time and one page, which each
// test navigates afresh to the screen (a new page per test costs a renderer).
// contextOptions: further options of the browser context (bypassCSP).
export async function openTab(browser, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, ...contextOptions });
  const page = await context.newPage();
  // Frozen time: the page's timers fire only when a test advances them.
  await page.clock.install({ time: CLOCK_START });
  await page.clock.pauseAt(CLOCK_START + 3_600_000);
  return new Tab(context, page);
}

// One browser and one tab for a whole test file: opened before its first test,
// closed after its last. Call at the top level of the file.
export function useTab() {
  const shared = {};
  beforeAll(async () => {
    shared.chromium = await launchBrowser();
    shared.tab = await openTab(shared.chromium.browser);
  });
  afterAll(async () => {
    await shared.tab?.close();
    await shared.chromium?.close();
  });
  return {
    open: (options) => shared.tab.open(options),
    // A second tab in the same browser, with its own context; the caller closes it.
    openTab: (contextOptions) => openTab(shared.chromium.browser, contextOptions),
    get page() {
      return shared.tab.page;
    },
  };
}

class Tab {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.fakeScript = null;
  }

  // Loads the screen with a fresh fake core.
  // options: answers; seen (the stored changelog version: a text, null for
  // none, undefined to keep what is stored; by default the running version, so
  // the dialog stays shut); withBridge (default true); still (animations
  // stopped, default true).
  async open(options = {}) {
    const answers = { GetStatus: { resolve: STATUS }, ...options.answers };
    const seen = 'seen' in options ? options.seen : (answers.GetStatus.resolve?.launcherVersion ?? null);
    await this.fakeScript?.dispose();
    this.fakeScript = await this.page.addInitScript(installFakeBridge, {
      operations: OPERATIONS,
      answers,
      seen,
      withBridge: options.withBridge ?? true,
      still: options.still ?? true,
    });
    const screen = new Screen(this.page);
    await this.page.goto(inject('screenUrl'));
    await this.page.waitForSelector('#playBtn');
    return screen;
  }

  close() {
    return this.context.close();
  }
}

export class Screen {
  constructor(page) {
    this.page = page;
    this.requests = [];
    this.pageErrors = [];
    this.onRequest = (request) => this.requests.push(request.url());
    this.onPageError = (error) => this.pageErrors.push(error);
    page.on('request', this.onRequest);
    page.on('pageerror', this.onPageError);
  }

  close() {
    this.page.off('request', this.onRequest);
    this.page.off('pageerror', this.onPageError);
  }

  emit(name, ...payload) {
    return this.page.evaluate(([n, p]) => window.__fake.emit(n, ...p), [name, payload]);
  }

  calls(operation) {
    return this.page.evaluate((op) => window.__fake.callsOf(op).map((c) => c.args), operation);
  }

  answer(operation, outcome) {
    return this.page.evaluate(([op, o]) => window.__fake.answer(op, o), [operation, outcome]);
  }

  settle(operation, outcome) {
    return this.page.evaluate(([op, o]) => window.__fake.settle(op, o), [operation, outcome]);
  }

  consoleLines() {
    return this.page.evaluate(() => window.__console);
  }

  // What the page's content security policy refused so far: { directive, blocked }.
  violations() {
    return this.page.evaluate(() => window.__violations);
  }

  // Advances the page's timers; lets pending promise answers run first.
  async advance(ms) {
    await this.settled();
    await this.page.clock.runFor(ms);
    await this.settled();
  }

  // Lets queued promise reactions and pending fetches of the page finish.
  async settled() {
    await this.page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  // What the screen shows right now, in one round trip.
  state() {
    return this.page.evaluate(() => {
      const el = (id) => document.getElementById(id);
      const display = (id) => getComputedStyle(el(id)).display;
      return {
        status: el('statusText').textContent,
        barText: el('progressText').textContent,
        fillWidth: el('progressFill').style.width,
        animating: el('progressFill').classList.contains('animating'),
        pauseDisabled: el('pauseBtn').disabled,
        cancelDisabled: el('cancelBtn').disabled,
        pausePaused: el('pauseBtn').classList.contains('paused'),
        pauseIcon: el('pauseBtn').querySelector('i')?.className,
        updateBtn: display('updateBtn'),
        retryBtn: display('retryBtn'),
        settingsModal: display('settingsModal'),
        cancelModal: display('cancelModal'),
        changelogModal: display('launcherChangelogModal'),
        badge: display('updateBadge'),
        updateStatus: display('updateStatus'),
        launcherUpdateBtn: display('launcherUpdateBtn'),
        launcherUpdateFailure: display('launcherUpdateFailure'),
      };
    });
  }

  // "icon classes|text" of a button, to compare whole contents at once.
  buttonContent(id) {
    return this.page.evaluate((buttonId) => {
      const button = document.getElementById(buttonId);
      const icon = button.querySelector('i');
      return `${icon ? icon.className : ''}|${button.textContent.trim()}|${button.disabled ? 'disabled' : 'enabled'}`;
    }, id);
  }

  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: join(ARTIFACTS, `${name}.png`), animations: 'disabled' });
  }
}

// Polls until check() stops throwing (for answers that arrive over the network).
export async function eventually(check, { timeout = 5000, interval = 25 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, interval));
    }
  }
}
