// The page's side of the launcher core, injected at document start into the top frame before
// any page script. The core appends the call `(config)` with the bound name and operations.
//
//   window.bridge.<name>.<Operation>(...args)  -> Promise of the result; rejected with an Error
//                                                 whose message is the core's error text
//   window.bridge.on(event, listener)          -> function that removes the listener again
//   window.bridge.off(event, listener)
//
// Calls travel as one JSON text to the "vaelmoorCall" message handler, whose reply is a JSON
// envelope {ok, value} or {ok: false, error}. Events arrive through __vaelmoorEmit, which the
// core evaluates on its own loop. A primary-button press inside [data-drag-region], outside
// [data-no-drag] and outside the page's own controls, asks the core to move the window.
(function (config) {
  'use strict';
  if (window.bridge) return;

  const handlers = window.webkit.messageHandlers;
  const callChannel = handlers.vaelmoorCall;
  const dragChannel = handlers.vaelmoorDrag;

  function invoke(operation, args) {
    let message;
    try {
      message = JSON.stringify({ op: operation, args });
    } catch (error) {
      return Promise.reject(new Error(`cannot pass the arguments of ${operation}: ${error.message}`));
    }
    return callChannel.postMessage(message).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw new Error(envelope.error);
    });
  }

  const bound = Object.create(null);
  for (const operation of config.operations) {
    bound[operation] = (...args) => invoke(operation, args);
  }
  // A name the core does not know still gets a function, whose promise the core rejects.
  const boundObject = new Proxy(Object.freeze(bound), {
    get(target, property) {
      if (typeof property !== 'string' || property === 'then' || property === 'toJSON') {
        return undefined;
      }
      return target[property] ?? ((...args) => invoke(property, args));
    },
  });

  // Listeners by event name, in registration order; a function registered twice counts once.
  const listeners = new Map();

  function off(name, callback) {
    const set = listeners.get(name);
    if (!set) return;
    set.delete(callback);
    if (set.size === 0) listeners.delete(name);
  }

  function on(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('bridge.on needs a function');
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(callback);
    return () => off(name, callback);
  }

  function emit(name, payload) {
    // Only the listeners registered when the event arrives; one that throws does not keep the
    // event from the others.
    for (const callback of [...(listeners.get(name) ?? [])]) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__vaelmoorEmit', { value: emit });
  Object.defineProperty(window, 'bridge', {
    value: Object.freeze({ [config.name]: boundObject, on, off }),
    enumerable: true,
  });

  const controls = 'button, input, a, select, textarea, [data-no-drag]';
  window.addEventListener(
    'mousedown',
    (event) => {
      if (event.button !== 0) return;
      const target = event.target instanceof Element ? event.target : event.target?.parentElement;
      if (!target || !target.closest('[data-drag-region]') || target.closest(controls)) return;
      event.preventDefault();
      dragChannel.postMessage('');
    },
    true,
  );
})
