// The launcher core's side of the page, as far as the screen benchmark's bare window needs it:
// the bare window injects this at document start, with the state to show appended as the call's
// argument, so that the page it shows is the page the launcher shows in that state.
//
//   state.launcherVersion   the version GetStatus reports (and the "seen" mark, unless seen is set)
//   state.status            the status GetStatus reports
//   state.launcherUpdate    the answer to CheckLauncherUpdateAvailable
//   state.seen              the stored "launcherChangelogSeen" (null: none, so the dialog opens)
//   state.events            [[name, payload], ...] emitted once, a moment after the page loads
//   state.checkEvents       [[name, payload], ...] emitted each time the page calls
//                           CheckForUpdates, as the core reports the check it runs
(function (state) {
  'use strict';
  const seen = state.seen === undefined ? state.launcherVersion : state.seen;
  if (seen === null) window.localStorage.removeItem('launcherChangelogSeen');
  else window.localStorage.setItem('launcherChangelogSeen', seen);

  const answers = {
    GetStatus: { status: state.status, progress: 0, launcherVersion: state.launcherVersion },
    CheckLauncherUpdateAvailable: Boolean(state.launcherUpdate),
  };
  const listeners = new Map();
  const emit = (events) => {
    for (const [name, payload] of events ?? []) {
      for (const callback of listeners.get(name) ?? []) callback(payload);
    }
  };
  // The core's check takes a few tens of milliseconds on the local host.
  const runCheck = () => {
    const events = state.checkEvents ?? [];
    setTimeout(() => emit(events.slice(0, 1)), 0);
    setTimeout(() => emit(events.slice(1)), 50);
  };
  const App = new Proxy(
    {},
    {
      get: (_, operation) => () => {
        if (operation === 'CheckForUpdates') runCheck();
        return Promise.resolve(answers[operation]);
      },
    },
  );
  const on = (name, callback) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(callback);
    return () => listeners.get(name)?.delete(callback);
  };
  const off = (name, callback) => listeners.get(name)?.delete(callback);
  window.bridge = Object.freeze({ App, on, off });

  window.addEventListener('load', () => {
    setTimeout(() => emit(state.events), 500);
  });
})
