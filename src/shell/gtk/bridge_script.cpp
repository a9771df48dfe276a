// The bridge as pages see it. Runs at document start, before any script of the page, so
// the references it keeps (fetch, Headers, JSON) are the browser's own.
#include "shell/gtk/bridge_protocol.hpp"

namespace korvenhale::shell::gtk {

namespace {

constexpr std::string_view kScript = R"js((() => {
  'use strict';
  const KEY = @KEY@;
  const LABEL = @LABEL@;
  const send = window.fetch.bind(window);
  const HeaderSet = window.Headers;
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const listeners = new Map();
  let nextListener = 1;

  // Named arguments as JSON, or a raw body; resolves with the parsed answer or an
  // ArrayBuffer, rejects with the error text itself.
  function invoke(command, payload, options) {
    const headers = new HeaderSet((options && options.headers) || {});
    let body;
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      body = payload;
      headers.set('Content-Type', 'application/octet-stream');
    } else {
      body = stringify(payload === undefined ? {} : payload);
      headers.set('Content-Type', 'application/json');
    }
    headers.set('x-korvenhale-key', KEY);
    return send('ipc://localhost/' + encodeURIComponent(command), { method: 'POST', body, headers })
      .catch((error) => { throw String(error); })
      .then((response) => {
        if (!response.ok) return response.text().then((text) => { throw text; });
        const type = response.headers.get('Content-Type') || '';
        return type.startsWith('application/json') ? response.json() : response.arrayBuffer();
      });
  }

  function forget(event, id) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    handlers.delete(id);
    if (handlers.size === 0) listeners.delete(event);
  }

  function unlisten(event, id) {
    forget(event, id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  }

  // Registered before the shell answers, so that nothing emitted meanwhile is missed.
  function listen(event, handler) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return invoke('plugin:event|listen', { event }).then(
      () => () => unlisten(event, id),
      (error) => { forget(event, id); throw error; });
  }

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const windowCommand = (name) => () => invoke('plugin:window|' + name);
  const bridge = {
    invoke,
    listen,
    unlisten,
    emit: (event, payload) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (label, event, payload) => invoke('plugin:event|emit_to', { target: label, event, payload }),
    window: freeze({
      label: LABEL,
      close: windowCommand('close'),
      hide: windowCommand('hide'),
      show: windowCommand('show'),
      minimize: windowCommand('minimize'),
      unminimize: windowCommand('unminimize'),
      toggleMaximize: windowCommand('toggle_maximize'),
      isMaximized: windowCommand('is_maximized'),
      setFocus: windowCommand('set_focus'),
      startDragging: windowCommand('start_dragging'),
      onResized: (handler) => listen('korvenhale://resize', handler),
    }),
    app: freeze({ version: () => invoke('plugin:app|version') }),
    clipboard: freeze({ writeText: (text) => invoke('plugin:clipboard-manager|write_text', { text }) }),
    process: freeze({
      exit: (code) => invoke('plugin:process|exit', { code: code === undefined ? 0 : code }),
      restart: () => invoke('plugin:process|restart'),
    }),
    notification: freeze({
      notify: (options) => invoke('plugin:notification|notify', {
        title: options && options.title, body: options && options.body }),
    }),
    updater: freeze({
      check: (options) => invoke('plugin:updater|check',
        options && options.timeout !== undefined ? { timeout: options.timeout } : {}),
      download: (onProgress) => {
        const progress = onProgress ? listen('updater://progress', onProgress) : Promise.resolve(null);
        return progress.then((stop) => invoke('plugin:updater|download').finally(() => {
          if (stop) stop().catch(() => {});
        }));
      },
      install: () => invoke('plugin:updater|install'),
    }),
  };
  // The shell's way in: hands an event to this page's listeners.
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__KORVENHALE__', {
    value: freeze(bridge), enumerable: false, configurable: false, writable: false });
})();
)js";

void replace(std::string& text, std::string_view placeholder, const std::string& value) {
  auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

std::string bridge_script(std::string_view key, std::string_view label) {
  std::string script(kScript);
  replace(script, "@KEY@", js_string(key));
  replace(script, "@LABEL@", js_string(label));
  return script;
}

}  // namespace korvenhale::shell::gtk
