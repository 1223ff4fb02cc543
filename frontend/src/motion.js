// The screen's endless animations move in steps on one shared grid of MOTION_RATE steps a second
// (see the note on motion at the top of style.css). Each frame costs the same whatever moved in
// it, and stepped animations wake the engine only when a step is due, so the screen stays light
// only while all of them step at the same moments: each animation's start is moved onto the grid
// as it starts, and each step lasts a whole number of grid steps (or a whole fraction of one).

export const MOTION_RATE = 4;

const STEP_MS = 1000 / MOTION_RATE;

const isRunning = (animation) => typeof animation?.startTime === 'number' && animation.playState === 'running';

// The grid starts where the screen's first animations start (the backdrop, the particles and the
// fade-in all start together); an animation that starts later is moved onto it. After the motion
// rested, each animation carries on from the moment it stopped at, so the grid starts again.
function motionGrid() {
  let origin = null;
  // Not looked up from the event: an engine that does not tell which pseudo-element an animation
  // runs on (the badge's ring) would leave that one off the grid.
  const placed = new WeakSet();
  const nearest = (start, round) => origin + round((start - origin) / STEP_MS - 1e-6) * STEP_MS;
  const move = (animation, round) => {
    const onGrid = nearest(animation.startTime, round);
    if (Math.abs(onGrid - animation.startTime) > 0.01) animation.startTime = onGrid;
  };
  return {
    // Every running animation not yet on the grid (those that have just started).
    placeNew() {
      if (typeof document.getAnimations !== 'function') return;
      for (const animation of document.getAnimations().filter(isRunning)) {
        if (placed.has(animation)) continue;
        placed.add(animation);
        origin ??= animation.startTime;
        move(animation, Math.ceil);
      }
    },
    restart() {
      origin = document.timeline.currentTime;
      for (const animation of document.getAnimations().filter(isRunning)) {
        placed.add(animation);
        move(animation, Math.round);
      }
    },
  };
}

// Keeps every CSS animation of the document on the grid from its start on; restart() puts the
// running ones on a new grid.
export function keepAnimationsOnGrid(target = document) {
  const grid = motionGrid();
  target.addEventListener('animationstart', () => grid.placeNew());
  return { restart: () => grid.restart() };
}

// While a dialog that blurs the page behind it is open, the motion behind it cannot be seen, yet
// every step would have the blur drawn again: the screen's motion rests (style.css) and carries on
// from where it stopped once no such dialog is shown. A dialog counts as shown while the script
// has shown it (dom.js sets its display); the style sheet may not even be loaded at start-up.
export function restBehindDialogs(screen, dialogs, grid) {
  const isShown = (dialog) => dialog.style.display !== '' && dialog.style.display !== 'none';
  const update = () => {
    const resting = dialogs.some(isShown);
    if (resting === screen.classList.contains('motion-resting')) return;
    screen.classList.toggle('motion-resting', resting);
    if (resting) return;
    // The motion carries on once the engine has resumed every animation.
    const resumed = document.getAnimations().map((animation) => animation.ready);
    Promise.all(resumed)
      .then(() => grid?.restart())
      .catch(() => {});
  };
  const observer = new MutationObserver(update);
  for (const dialog of dialogs) {
    observer.observe(dialog, { attributes: true, attributeFilter: ['style'] });
  }
  update();
}
