// A scripted test double of the launcher core, installed as window.bridge
// before the page's script runs. It records every call, answers each
// operation as the test says, and lets the test emit events.
//
// operations: the names the core binds (the page's own list).
// answers: { Operation: { resolve: value } | { reject: 'text' } | { hold: true } }
// An operation without an answer resolves with undefined. Held calls wait for
// __fake.settle(operation, outcome).
export function installFakeBridge({ operations, answers = {}, seen, withBridge = true, still = true }) {
  // The backdrop and particles repaint the whole window every frame; with two
  // software-rendered browsers on two cores that starves the tests, so
  // behaviour tests run with animations and transitions stopped.
  // A constructed style sheet: a <style> element of the test's would be refused
  // by the page's content security policy.
  if (still) {
    document.addEventListener('DOMContentLoaded', () => {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync('*, *::before, *::after { animation: none !important; transition: none !important; }');
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    });
  }
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
  });
  // Runs in every document the page loads; only the screen's own one matters.
  try {
    if (seen === null) window.localStorage.removeItem('launcherChangelogSeen');
    else if (typeof seen === 'string') window.localStorage.setItem('launcherChangelogSeen', seen);
  } catch {
    // A document without storage (about:blank) is not the screen.
  }
  window.__console = [];
  for (const level of ['log', 'error', 'warn']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      window.__console.push({ level, text: args.map(String).join(' ') });
      original(...args);
    };
  }
  if (!withBridge) return;

  const listeners = new Map();
  const calls = [];
  const held = [];

  const App = {};
  for (const operation of operations) {
    App[operation] = (...args) => {
      calls.push({ operation, args });
      const answer = answers[operation] ?? {};
      if (answer.hold) return new Promise((resolve, reject) => held.push({ operation, resolve, reject }));
      if ('reject' in answer) return Promise.reject(new Error(answer.reject));
      return Promise.resolve(answer.resolve);
    };
  }

  const off = (name, callback) => listeners.get(name)?.delete(callback);
  window.bridge = {
    App,
    on(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => off(name, callback);
    },
    off,
  };

  window.__fake = {
    calls,
    callsOf: (operation) => calls.filter((c) => c.operation === operation),
    listenerCounts: () => Object.fromEntries([...listeners].map(([name, set]) => [name, set.size])),
    emit(name, ...payload) {
      for (const callback of [...(listeners.get(name) ?? [])]) callback(...payload);
    },
    answer(operation, outcome) {
      answers[operation] = outcome;
    },
    settle(operation, outcome) {
      const index = held.findIndex((h) => h.operation === operation);
      if (index < 0) throw new Error(`no held call of ${operation}`);
      const [call] = held.splice(index, 1);
      if ('reject' in outcome) call.reject(new Error(outcome.reject));
      else call.resolve(outcome.resolve);
    },
  };
}
