// The screen's endless animations move in steps on one shared grid of MOTION_RATE steps a second
// (see the note on motion at the top of style.css). Each frame costs the same whatever moved in
// it, and stepped animations wake the engine only when a step is due, so the screen stays light
// only while all of them step at the same moments: each animation's start is moved onto the grid
// as it starts, and each step lasts a whole number of grid steps (or a whole fraction of one).

export const MOTION_RATE = 4;

const STEP_MS = 1000 / MOTION_RATE;

// The running animation that an animationstart event announces (it may sit on a pseudo-element).
function animationOf(event) {
  if (typeof document.getAnimations !== 'function') return null;
  const pseudo = event.pseudoElement || null;
  return (
    document
      .getAnimations()
      .find(
        (animation) =>
          animation.animationName === event.animationName &&
          animation.effect?.target === event.target &&
          (animation.effect?.pseudoElement || null) === pseudo,
      ) ?? null
  );
}

// The grid starts where the screen's first animations start (the backdrop, the particles and the
// fade-in all start together); an animation that starts later is moved onto it.
function gridKeeper() {
  let origin = null;
  return (animation) => {
    const start = animation?.startTime;
    if (typeof start !== 'number' || animation.playState !== 'running') return;
    origin ??= start;
    const onGrid = origin + Math.ceil((start - origin) / STEP_MS - 1e-6) * STEP_MS;
    if (Math.abs(onGrid - start) > 0.01) animation.startTime = onGrid;
  };
}

// Keeps every CSS animation of the document on the grid from its start on.
export function keepAnimationsOnGrid(target = document) {
  const moveOntoGrid = gridKeeper();
  target.addEventListener('animationstart', (event) => moveOntoGrid(animationOf(event)));
}

// While a dialog that blurs the page behind it is open, the motion behind it cannot be seen, yet
// every step would have the blur drawn again: the screen's motion rests (style.css) and carries on
// from where it stopped once no such dialog is shown. A dialog counts as shown while the script
// has shown it (dom.js sets its display); the style sheet may not even be loaded at start-up.
export function restBehindDialogs(screen, dialogs) {
  const isShown = (dialog) => dialog.style.display !== '' && dialog.style.display !== 'none';
  const update = () => screen.classList.toggle('motion-resting', dialogs.some(isShown));
  const observer = new MutationObserver(update);
  for (const dialog of dialogs) {
    observer.observe(dialog, { attributes: true, attributeFilter: ['style'] });
  }
  update();
}
