// The bridge as pages see it. Runs at document start, before any script of the page, so
// the references it keeps (fetch, Headers, JSON, Promise, ...) are the browser's own.
#include "shell/gtk/bridge_protocol.hpp"

namespace korvenhale::shell::gtk {

namespace {

constexpr std::string_view kScript = R"js((() => {
  'use strict';
  const KEY = @KEY@;
  const LABEL = @LABEL@;
  // Everything the bridge calls, taken now, before any script of the page runs: a page
  // that later replaces a global or a prototype method changes nothing here and sees
  // nothing that passes through (the run key above all). Methods are unbound from their
  // prototypes so that calling them looks nothing up on the objects at call time.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const getter = (proto, name) => uncurry(Object.getOwnPropertyDescriptor(proto, name).get);
  const send = window.fetch.bind(window);
  const HeaderSet = window.Headers;
  const headerEntries = uncurry(HeaderSet.prototype.entries);
  const headerGet = uncurry(HeaderSet.prototype.get);
  const nextHeader = uncurry(Object.getPrototypeOf(new HeaderSet().entries()).next);
  const responseOk = getter(Response.prototype, 'ok');
  const responseHeaders = getter(Response.prototype, 'headers');
  const responseText = uncurry(Response.prototype.text);
  const responseJson = uncurry(Response.prototype.json);
  const responseBytes = uncurry(Response.prototype.arrayBuffer);
  const then = uncurry(Promise.prototype.then);
  const resolved = Promise.resolve.bind(Promise);
  const rejected = Promise.reject.bind(Promise);
  const stringify = JSON.stringify;
  const freeze = Object.freeze;
  const create = Object.create;
  const defineProperty = Object.defineProperty;
  const isView = ArrayBuffer.isView;
  const Bytes = ArrayBuffer;
  const toText = String;
  const encode = encodeURIComponent;
  const startsWith = uncurry(String.prototype.startsWith);
  const toLower = uncurry(String.prototype.toLowerCase);
  const logError = console.error.bind(console);
  const MapOf = Map;
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapHas = uncurry(Map.prototype.has);
  const mapDelete = uncurry(Map.prototype.delete);
  const mapValues = uncurry(Map.prototype.values);
  const mapSize = getter(Map.prototype, 'size');
  const nextValue = uncurry(Object.getPrototypeOf(new Map().values()).next);
  const listeners = new MapOf();
  let nextListener = 1;

  // The request's headers as an object without a prototype: fetch reads its own
  // properties only, so no getter or setter of the page ever sees the key.
  function requestHeaders(given, contentType) {
    const headers = create(null);
    if (given) {
      const entries = headerEntries(new HeaderSet(given));
      for (let step = nextHeader(entries); !step.done; step = nextHeader(entries)) {
        headers[step.value[0]] = step.value[1];
      }
    }
    headers['content-type'] = contentType;
    headers['x-korvenhale-key'] = KEY;
    return headers;
  }

  // Named arguments as JSON, or a raw body; resolves with the parsed answer or an
  // ArrayBuffer, rejects with the error text itself.
  function invoke(command, payload, options) {
    let body;
    let contentType;
    if (payload instanceof Bytes || isView(payload)) {
      body = payload;
      contentType = 'application/octet-stream';
    } else {
      body = stringify(payload === undefined ? {} : payload);
      contentType = 'application/json';
    }
    // Without a prototype, so that fetch finds no member of the page's making in it.
    const init = create(null);
    init.method = 'POST';
    init.body = body;
    init.headers = requestHeaders(options && options.headers, contentType);
    let request;
    try {
      request = send('ipc://localhost/' + encode(command), init);
    } catch (error) {
      request = rejected(error);
    }
    return then(then(request, undefined, (error) => { throw toText(error); }), (response) => {
      if (!responseOk(response)) return then(responseText(response), (text) => { throw text; });
      const type = headerGet(responseHeaders(response), 'Content-Type') || '';
      return startsWith(toLower(type), 'application/json') ? responseJson(response) : responseBytes(response);
    });
  }

  function forget(event, id) {
    const handlers = mapGet(listeners, event);
    if (!handlers) return;
    mapDelete(handlers, id);
    if (mapSize(handlers) === 0) mapDelete(listeners, event);
  }

  function unlisten(event, id) {
    forget(event, id);
    return invoke('plugin:event|unlisten', { event, eventId: id });
  }

  // Registered before the shell answers, so that nothing emitted meanwhile is missed.
  function listen(event, handler) {
    const id = nextListener++;
    if (!mapHas(listeners, event)) mapSet(listeners, event, new MapOf());
    mapSet(mapGet(listeners, event), id, handler);
    return then(invoke('plugin:event|listen', { event }),
      () => () => unlisten(event, id),
      (error) => { forget(event, id); throw error; });
  }

  function deliver(event, payload) {
    const handlers = mapGet(listeners, event);
    if (!handlers) return;
    // A snapshot first: a handler may stop listening while the event is handed out.
    const snapshot = [];
    const values = mapValues(handlers);
    for (let step = nextValue(values); !step.done; step = nextValue(values)) snapshot[snapshot.length] = step.value;
    for (let i = 0; i < snapshot.length; i += 1) {
      try {
        snapshot[i]({ event, payload });
      } catch (error) {
        logError(error);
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
        const progress = onProgress ? listen('updater://progress', onProgress) : resolved(null);
        return then(progress, (stop) => {
          const done = () => {
            if (stop) then(stop(), undefined, () => {});
          };
          return then(invoke('plugin:updater|download'),
            (value) => { done(); return value; },
            (error) => { done(); throw error; });
        });
      },
      install: () => invoke('plugin:updater|install'),
    }),
  };
  // The shell's way in: hands an event to this page's listeners.
  defineProperty(bridge, '__deliver', { value: deliver });
  defineProperty(window, '__KORVENHALE__', {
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
