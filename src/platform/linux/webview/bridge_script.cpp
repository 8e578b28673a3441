#include "platform/linux/webview/bridge_script.h"

#include <nlohmann/json.hpp>

namespace lw::platform::webview {

std::string bridge_script(std::string_view window_label) {
  // Calls travel as one JSON text {command, args} to the message handler, whose
  // reply is a JSON text {ok, value} or {ok: false, error}; a refusal or failure
  // rejects the promise with the error text itself. The program delivers an
  // event with the window it is addressed to (null: all windows), and only to
  // pages that listen for it.
  static constexpr std::string_view kScript = R"js((function (label) {
  'use strict';
  if (window.__LANTERNWICK_IPC__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lanternwick;
  var listeners = new Map();  // event -> Map(id -> {target, handler})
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
  function listen(event, handler, options) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var target = options && options.target !== undefined && options.target !== null ? String(options.target) : null;
    var args = { event: String(event) };
    if (target !== null) args.target = target;
    return invoke('event.listen', args).then(function () {
      var id = nextId++;
      var set = listeners.get(args.event);
      if (!set) listeners.set(args.event, set = new Map());
      set.set(id, { target: target, handler: handler });
      return function unlisten() {
        if (!set.delete(id)) return;
        invoke('event.unlisten', args).catch(function () {});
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
  function deliver(event, payload, target) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (l) {
      if (l.target === null ? target !== null && target !== label : l.target !== target) return;
      try { l.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__LANTERNWICK_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, emitTo: emitTo, label: label,
                           __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})()js";
  return std::string(kScript) + nlohmann::json(std::string(window_label)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");\n";
}

}  // namespace lw::platform::webview
