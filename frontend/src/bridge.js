// The page's only way to the launcher core: the `window.bridge` object that the
// desktop shell injects before any page script runs (see docs/bridge.md).
// Without it (a plain browser) every call is rejected and no event arrives.

import names from './bridgeNames.json' with { type: 'json' };

export const BRIDGE_UNAVAILABLE = 'bridge unavailable';

// The operations the core binds. bridgeNames.json names them and the core's
// events once for the page; the core's tests compare it with the core's table.
export const OPERATIONS = Object.freeze([...names.operations]);

// The status texts the page acts on beyond showing them, by name; the core sends the same texts,
// so the page compares with these and never with words of its own.
export const STATUSES = Object.freeze({ ...names.statuses });

function shellBridge() {
  return typeof window === 'undefined' ? undefined : window.bridge;
}

// Looked up on every call, so the page never holds on to a stale binding.
function callOperation(name, args) {
  const app = shellBridge()?.App;
  if (!app || typeof app[name] !== 'function') return Promise.reject(new Error(BRIDGE_UNAVAILABLE));
  try {
    return Promise.resolve(app[name](...args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// App.GetStatus(), App.OpenURL(url), ...: each returns a promise.
export const App = Object.freeze(
  Object.fromEntries(OPERATIONS.map((name) => [name, (...args) => callOperation(name, args)])),
);

// Registers a listener; returns the function that removes it again.
export function on(name, callback) {
  const bridge = shellBridge();
  if (!bridge || typeof bridge.on !== 'function') return () => {};
  const off = bridge.on(name, callback);
  return typeof off === 'function' ? off : () => bridge.off?.(name, callback);
}

// The text of a rejection: the core rejects with an Error carrying its error text.
export function reasonText(reason) {
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}
