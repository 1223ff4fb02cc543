// The launcher core's side of the page, as far as the screen benchmark's bare window needs it:
// the bare window injects this at document start, with the state to show appended as the call's
// argument, so that the page it shows is the page the launcher shows in that state.
//
//   state.launcherVersion   the version GetStatus reports (and the "seen" mark, unless seen is set)
//   state.status            the status GetStatus reports
//   state.launcherUpdate    the answer to CheckLauncherUpdateAvailable
//   state.seen              the stored "launcherChangelogSeen" (null: none, so the dialog opens)
//   state.events            [[name, payload], ...] emitted once, a moment after the page loads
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
  const App = new Proxy(
    {},
    { get: (_, operation) => () => Promise.resolve(answers[operation]) },
  );
  const on = (name, callback) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(callback);
    return () => listeners.get(name)?.delete(callback);
  };
  const off = (name, callback) => listeners.get(name)?.delete(callback);
  window.bridge = Object.freeze({ App, on, off });

  window.addEventListener('load', () => {
    setTimeout(() => {
      for (const [name, payload] of state.events ?? []) {
        for (const callback of listeners.get(name) ?? []) callback(payload);
      }
    }, 500);
  });
})
