#pragma once
// Injected at document start into every window, before the page's own scripts: the page
// side of the bridge. `window.talvira.invoke` posts {cmd, args} as JSON text to the
// "talvira" message handler and settles with its reply; `listen` subscribes to events,
// which arrive through `window.__talvira_event`.
namespace talvira {

inline constexpr const char* kBridgeScript = R"JS((() => {
  const listeners = new Map();
  const handler = window.webkit.messageHandlers.talvira;
  const invoke = (name, args) =>
    new Promise((resolve) => resolve(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args })))
      .then((text) => handler.postMessage(text))
      .then((reply) => {
        if (reply && Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
        return reply ? reply.value : null;
      });
  const listen = (name, fn) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return () => { listeners.get(name)?.delete(fn); };
  };
  Object.defineProperty(window, '__talvira_event', {
    value: (name, payload) => {
      for (const fn of [...(listeners.get(name) || [])]) {
        try { fn(payload); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
  });
  Object.defineProperty(window, 'talvira', { value: Object.freeze({ invoke, listen }) });
})();)JS";

}  // namespace talvira
