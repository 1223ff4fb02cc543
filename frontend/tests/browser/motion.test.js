// The screen's motion. Every endless animation moves in steps on one shared grid (a stepped
// animation wakes the engine only when a step is due, a smooth one on every display frame), the
// motion rests behind the dialogs that blur the page, and it keeps still when the system asks
// for less motion.
import { afterEach, describe, expect, test } from 'vitest';
import { MOTION_RATE } from '../../src/motion.js';
import { eventually, useTab } from '../support/browser.js';

const isWhole = (value) => Math.abs(value - Math.round(value)) < 1e-6 && Math.round(value) >= 1;

const tab = useTab();
let screen;
afterEach(async () => {
  screen?.close();
  await tab.page.emulateMedia({ reducedMotion: 'no-preference' });
});

// The endless animations on the page: name, play state, and the length of one step in seconds
// (null for an animation that does not step).
function endlessAnimations() {
  return screen.page.evaluate(() =>
    document
      .getAnimations()
      .filter((animation) => animation.effect.getComputedTiming().iterations === Infinity)
      .map((animation) => {
        const { target, pseudoElement } = animation.effect;
        const timing = getComputedStyle(target, pseudoElement).animationTimingFunction;
        const steps = Number(/^steps\((\d+)/.exec(timing)?.[1]);
        const intervals = animation.effect.getKeyframes().length - 1;
        const seconds = animation.effect.getComputedTiming().duration / 1000;
        return {
          name: animation.animationName,
          playState: animation.playState,
          step: steps ? seconds / intervals / steps : null,
        };
      }),
  );
}

async function playStates() {
  const states = {};
  for (const { name, playState } of await endlessAnimations()) {
    (states[name] ??= new Set()).add(playState);
  }
  return Object.fromEntries(Object.entries(states).map(([name, set]) => [name, [...set].join()]));
}

describe('motion', () => {
  test('every endless animation steps on the shared grid', async () => {
    screen = await tab.open({ answers: { CheckLauncherUpdateAvailable: { resolve: true } }, still: false });
    await screen.advance(2000);
    await screen.emit('downloadProgress', { percent: 40, speedBytes: 0, etaSeconds: 0 });
    const animations = await endlessAnimations();
    expect(new Set(animations.map((a) => a.name))).toEqual(new Set(['gradientShift', 'float', 'pulse', 'shimmer']));
    for (const { name, step } of animations) {
      expect(step, name).not.toBeNull();
      // A step of whole grid steps, or (the shimmer during a download) a whole fraction of one.
      const gridSteps = step * MOTION_RATE;
      expect(isWhole(gridSteps) || isWhole(1 / gridSteps), `${name}: ${step} s a step`).toBe(true);
    }
    // And every one starts on the grid, the badge's ring on its pseudo-element too, however late
    // it appeared: steps of animations off the grid would wake the engine in between. The ring's
    // start is known only once the engine has drawn a frame with it, which a busy machine may not
    // have done yet.
    await screen.advance(500);
    await eventually(async () => {
      const starts = await screen.page.evaluate(() =>
        document
          .getAnimations()
          .filter((animation) => animation.playState === 'running')
          .filter((animation) => animation.effect.getComputedTiming().iterations === Infinity)
          .filter((animation) => animation.startTime !== null)
          .map((animation) => ({ name: animation.animationName, start: animation.startTime })),
      );
      expect(new Set(starts.map((s) => s.name))).toContain('pulse');
      const origin = starts[0].start;
      for (const { name, start } of starts) {
        const gridSteps = ((start - origin) * MOTION_RATE) / 1000;
        expect(Math.abs(gridSteps - Math.round(gridSteps)), `${name} starts at ${start}`).toBeLessThan(1e-3);
      }
    });
  });

  test('the particles wait out whole grid steps before they rise', async () => {
    screen = await tab.open({ still: false });
    const delays = await screen.page.evaluate(() =>
      [...document.querySelectorAll('.particle')].map((particle) => parseFloat(particle.style.animationDelay)),
    );
    expect(delays.length).toBeGreaterThan(0);
    for (const delay of delays) {
      expect(delay === 0 || isWhole(delay * MOTION_RATE), `${delay} s`).toBe(true);
    }
  });

  test('rests behind the dialogs that blur the page and carries on when they close', async () => {
    screen = await tab.open({ answers: { CheckLauncherUpdateAvailable: { resolve: true } }, seen: null, still: false });
    await screen.advance(2000);
    await eventually(async () => expect((await screen.state()).changelogModal).toBe('flex'));
    expect(await playStates()).toEqual({ gradientShift: 'paused', float: 'paused', pulse: 'paused' });
    await screen.page.click('#launcherChangelogDismiss');
    await eventually(async () =>
      expect(await playStates()).toEqual({ gradientShift: 'running', float: 'running', pulse: 'running' }),
    );
    // Each animation carries on from where it stopped; together again on one grid.
    await eventually(async () => {
      const starts = await screen.page.evaluate(() =>
        document
          .getAnimations()
          .filter((animation) => animation.playState === 'running' && typeof animation.startTime === 'number')
          .map((animation) => animation.startTime),
      );
      const gridSteps = starts.map((start) => ((start - starts[0]) * MOTION_RATE) / 1000);
      expect(gridSteps.every((steps) => Math.abs(steps - Math.round(steps)) < 1e-3)).toBe(true);
    });

    await screen.emit('downloadProgress', { percent: 40, speedBytes: 0, etaSeconds: 0 });
    await screen.page.click('#cancelBtn');
    await eventually(async () => expect((await playStates()).float).toBe('paused'));
    await screen.page.click('#cancelModalNo');
    await eventually(async () => expect((await playStates()).float).toBe('running'));
  });

  test('keeps still when the system asks for less motion: no particles, a still backdrop', async () => {
    await tab.page.emulateMedia({ reducedMotion: 'reduce' });
    screen = await tab.open({ still: false });
    const still = await screen.page.evaluate(() => ({
      particles: getComputedStyle(document.getElementById('particles')).display,
      backdrop: getComputedStyle(document.querySelector('.background'), '::before').animationName,
    }));
    expect(still).toEqual({ particles: 'none', backdrop: 'none' });
    expect((await endlessAnimations()).map((a) => a.name)).toEqual([]);

    await tab.page.emulateMedia({ reducedMotion: 'no-preference' });
    await eventually(async () =>
      expect(new Set((await endlessAnimations()).map((a) => a.name))).toEqual(new Set(['gradientShift', 'float'])),
    );
  });
});
