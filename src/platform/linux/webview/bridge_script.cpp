#include "platform/linux/webview/bridge_script.h"

namespace lw::platform::webview {

std::string_view bridge_script() {
  // Calls travel as one JSON text {command, args} to the message handler, whose
  // reply is a JSON text {ok, value} or {ok: false, error}; a refusal or failure
  // rejects the promise with the error text itself.
  static constexpr std::string_view kScript = R"js((function () {
  'use strict';
  if (window.__LANTERNWICK_IPC__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lanternwick;
  var listeners = new Map();
  var nextId = 1;
  function invoke(command, args) {
    if (!channel) return Promise.reject('the program is not reachable from this page');
    var message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('arguments of ' + command + ' are not JSON: ' + e.message);
    }
    return channel.postMessage(message).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok) return r.value;
      throw r.error;
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    return invoke('event.listen', { event: String(event) }).then(function () {
      var id = nextId++;
      var set = listeners.get(String(event));
      if (!set) listeners.set(String(event), set = new Map());
      set.set(id, handler);
      return function unlisten() {
        set.delete(id);
        invoke('event.unlisten', { event: String(event) }).catch(function () {});
      };
    });
  }
  function emit(event, payload) {
    return invoke('event.emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  function emitTo(target, event, payload) {
    return invoke('event.emit_to', { target: String(target), event: String(event),
                                     payload: payload === undefined ? null : payload });
  }
  // Called by the program with an event for this page.
  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__LANTERNWICK_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, emitTo: emitTo, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();
)js";
  return kScript;
}

}  // namespace lw::platform::webview
