// The bridge as pages see it. Runs at document start in every document of a window's main
// frame, before any script of the page, so the references it keeps (XMLHttpRequest,
// Headers, JSON, Promise, ...) are the browser's own; runs again after document.open() and
// then does nothing (see the script).
#include "shell/gtk/bridge_protocol.hpp"

#include "shell/assets.hpp"

namespace korvenhale::shell::gtk {

namespace {

constexpr std::string_view kScript = R"js((() => {
  'use strict';
  // Once per realm. WebKit runs document-start scripts again in the same realm after the
  // page calls document.open(), and by then every global may be the page's own making: a
  // second run that took its fetch, its defineProperty or its Promise would hand the page
  // the run key. So the first run claims the global's name as a non-configurable own
  // property of the window, and every later run sees the claim and stops here. The test is
  // an operator, not a call: nothing the page replaced or defined takes part in it, and no
  // page can remove a non-configurable own property to make a later run believe it is
  // the first. The first run itself comes before any script of the page: a fresh realm,
  // since the script runs at the start of every main-frame document, whatever its address.
  // The run key below is read only past this test, and only into this closure.
  if ('__KORVENHALE__' in window) return;
  const defineProperty = Object.defineProperty;
  // Every descriptor and record of the bridge is made without a prototype: a `get`, `set`
  // or `toJSON` that a page puts on Object.prototype is then never asked of it.
  // A document that is not one of the program's pages (an SVG or XML file opened as the
  // main document, or one of another address, should the shell ever show it) gets no
  // bridge, and its name stays claimed, so that no script of it can pose as the bridge
  // to hear the events the shell hands to window.__KORVENHALE__, and no later run of this
  // script in its realm hands a bridge to what its scripts replaced.
  if (document.contentType !== 'text/html' || !document.URL.startsWith(@PAGES@)) {
    defineProperty(window, '__KORVENHALE__', {
      __proto__: null, value: undefined, enumerable: false, configurable: false, writable: false });
    return;
  }
  const KEY = @KEY@;
  const LABEL = @LABEL@;
  // Everything the bridge calls, taken now, before any script of the page runs: a page
  // that later replaces a global or a prototype method changes nothing here. Methods are
  // unbound from their prototypes so that calling them looks nothing up at call time.
  const uncurry = Function.prototype.bind.bind(Function.prototype.call);
  const getter = (proto, name) => uncurry(Object.getOwnPropertyDescriptor(proto, name).get);
  const setter = (proto, name) => uncurry(Object.getOwnPropertyDescriptor(proto, name).set);
  // Calls travel as XMLHttpRequests, which answer through events: no promise stands
  // between the native side and the bridge, so nothing a page can hook on the way (a
  // `then` on Response or Object.prototype, a constructor, a species) sees an answer.
  const Request = XMLHttpRequest;
  const openRequest = uncurry(Request.prototype.open);
  const setHeader = uncurry(Request.prototype.setRequestHeader);
  const sendRequest = uncurry(Request.prototype.send);
  const setResponseType = setter(Request.prototype, 'responseType');
  const requestStatus = getter(Request.prototype, 'status');
  const requestResponse = getter(Request.prototype, 'response');
  const responseHeader = uncurry(Request.prototype.getResponseHeader);
  const addListener = uncurry(EventTarget.prototype.addEventListener);
  const decoder = new TextDecoder();
  const decode = uncurry(TextDecoder.prototype.decode);
  const HeaderSet = window.Headers;
  const headerEntries = uncurry(HeaderSet.prototype.entries);
  const nextHeader = uncurry(Object.getPrototypeOf(new HeaderSet().entries()).next);
  const PromiseOf = Promise;
  const promiseThen = uncurry(Promise.prototype.then);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const freeze = Object.freeze;
  const hasOwn = Object.hasOwn;
  const deleteProperty = Reflect.deleteProperty;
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

  // Every `then`, `catch`, `finally` and `await` asks a promise for its constructor, and
  // that constructor for its species; a page that set either to a class of its own would
  // be handed every answer on its way to the front end, and could replace it. Both are
  // pinned to the browser's Promise before any script of the page runs, so that they can
  // no longer be redefined. The constructor becomes an accessor that answers the same,
  // whose setter gives a promise an own constructor as a plain assignment always did
  // (libraries test subclassing that way); only the prototype's own stays fixed.
  const promiseProto = PromiseOf.prototype;
  defineProperty(PromiseOf, Symbol.species, {
    __proto__: null,
    get: Object.getOwnPropertyDescriptor(PromiseOf, Symbol.species).get, enumerable: false, configurable: false });
  defineProperty(promiseProto, 'constructor', {
    __proto__: null,
    get: () => PromiseOf,
    set(value) {
      if (this === promiseProto) throw new TypeError('Promise.prototype.constructor is the browser\'s own');
      defineProperty(this, 'constructor', { __proto__: null, value, writable: true, enumerable: false, configurable: true });
    },
    enumerable: false,
    configurable: false,
  });
  const promised = (executor) => new PromiseOf(executor);

  // Resolving a promise with an object asks the object for a `then`, which for answers
  // (plain objects, arrays, ArrayBuffers, functions) is found on prototypes the page can
  // change: for as long as the resolution looks, the answer holds its own `then`, nothing.
  function fulfil(resolve, value) {
    const shield = value !== null && (typeof value === 'object' || typeof value === 'function') &&
      !hasOwn(value, 'then');
    if (shield) defineProperty(value, 'then', { __proto__: null, value: undefined, configurable: true });
    try {
      resolve(value);
    } finally {
      if (shield) deleteProperty(value, 'then');
    }
  }

  // The answer of one call, read from the finished request: the parsed JSON, an
  // ArrayBuffer of raw bytes, or the error text.
  function settle(request, done) {
    const status = requestStatus(request);
    if (status === 0) {
      done(false, 'the bridge could not reach the program');
      return;
    }
    const bytes = requestResponse(request);
    if (status < 200 || status > 299) {
      done(false, decode(decoder, bytes));
      return;
    }
    const type = responseHeader(request, 'Content-Type') || '';
    if (!startsWith(toLower(type), 'application/json')) {
      done(true, bytes);
      return;
    }
    let value;
    try {
      value = parse(decode(decoder, bytes));
    } catch (error) {
      done(false, toText(error));
      return;
    }
    done(true, value);
  }

  // One call: named arguments as JSON, or a raw body. `done(ok, value)` gets the answer
  // or the error text. The key goes straight into the request's header set, a native
  // object no page code holds.
  function call(command, payload, options, done) {
    let body;
    let contentType;
    if (payload instanceof Bytes || isView(payload)) {
      body = payload;
      contentType = 'application/octet-stream';
    } else {
      body = stringify(payload === undefined ? { __proto__: null } : payload);
      contentType = 'application/json';
    }
    try {
      const request = new Request();
      openRequest(request, 'POST', 'ipc://localhost/' + encode(command));
      if (options && options.headers) {
        const entries = headerEntries(new HeaderSet(options.headers));
        for (let step = nextHeader(entries); !step.done; step = nextHeader(entries)) {
          const name = step.value[0];
          // The bridge's own headers are set once, below: a second value would join the first.
          if (name !== 'content-type' && name !== 'x-korvenhale-key') setHeader(request, name, step.value[1]);
        }
      }
      setHeader(request, 'content-type', contentType);
      setHeader(request, 'x-korvenhale-key', KEY);
      setResponseType(request, 'arraybuffer');
      addListener(request, 'loadend', () => settle(request, done));
      sendRequest(request, body);
    } catch (error) {
      done(false, toText(error));
    }
  }

  // Resolves with the parsed answer or an ArrayBuffer, rejects with the error text itself.
  function invoke(command, payload, options) {
    let answer;
    const promise = promised((resolve, reject) => {
      answer = (ok, value) => (ok ? fulfil(resolve, value) : reject(value));
    });
    call(command, payload, options, answer);
    return promise;
  }

  function forget(event, id) {
    const handlers = mapGet(listeners, event);
    if (!handlers) return;
    mapDelete(handlers, id);
    if (mapSize(handlers) === 0) mapDelete(listeners, event);
  }

  function unlisten(event, id) {
    forget(event, id);
    return invoke('plugin:event|unlisten', { __proto__: null, event, eventId: id });
  }

  // Registered before the shell answers, so that nothing emitted meanwhile is missed.
  // `done(ok, stop)` gets the function that stops listening, or the error text.
  function subscribe(event, handler, done) {
    const id = nextListener++;
    if (!mapHas(listeners, event)) mapSet(listeners, event, new MapOf());
    mapSet(mapGet(listeners, event), id, handler);
    call('plugin:event|listen', { __proto__: null, event }, undefined, (ok, value) => {
      if (ok) {
        done(true, () => unlisten(event, id));
      } else {
        forget(event, id);
        done(false, value);
      }
    });
  }

  function listen(event, handler) {
    return promised((resolve, reject) => {
      subscribe(event, handler, (ok, value) => (ok ? fulfil(resolve, value) : reject(value)));
    });
  }

  // The download, with its progress reported to `onProgress` while it lasts.
  function download(onProgress) {
    return promised((resolve, reject) => {
      const run = (stop) => call('plugin:updater|download', { __proto__: null }, undefined, (ok, value) => {
        if (stop) promiseThen(stop(), undefined, () => {});
        if (ok) fulfil(resolve, value);
        else reject(value);
      });
      if (!onProgress) {
        run(null);
        return;
      }
      subscribe('updater://progress', onProgress, (ok, value) => (ok ? run(value) : reject(value)));
    });
  }

  // The shell hands the payload over as JSON text, parsed here: listeners get plain data
  // whatever its keys ("__proto__" is an own key like any other), never an object literal
  // written into the page.
  function deliver(event, json) {
    const handlers = mapGet(listeners, event);
    if (!handlers) return;
    let payload;
    try {
      payload = parse(json);
    } catch (error) {
      logError(error);
      return;
    }
    // A snapshot first: a handler may stop listening while the event is handed out.
    const snapshot = { __proto__: null };
    let count = 0;
    const values = mapValues(handlers);
    for (let step = nextValue(values); !step.done; step = nextValue(values)) snapshot[count++] = step.value;
    for (let i = 0; i < count; i += 1) {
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
    emit: (event, payload) => invoke('plugin:event|emit', { __proto__: null, event, payload }),
    emitTo: (label, event, payload) => invoke('plugin:event|emit_to', { __proto__: null, target: label, event, payload }),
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
      exit: (code) => invoke('plugin:process|exit', { __proto__: null, code: code === undefined ? 0 : code }),
      restart: () => invoke('plugin:process|restart'),
    }),
    notification: freeze({
      notify: (options) => invoke('plugin:notification|notify', {
        __proto__: null, title: options && options.title, body: options && options.body }),
    }),
    updater: freeze({
      check: (options) => invoke('plugin:updater|check',
        options && options.timeout !== undefined ? { __proto__: null, timeout: options.timeout } : { __proto__: null }),
      download,
      install: () => invoke('plugin:updater|install'),
    }),
  };
  // The shell's way in: hands an event to this page's listeners.
  defineProperty(bridge, '__deliver', { __proto__: null, value: deliver });
  defineProperty(window, '__KORVENHALE__', {
    __proto__: null, value: freeze(bridge), enumerable: false, configurable: false, writable: false });
})();
)js";

// Fills one placeholder. Each of @PAGES@, @KEY@ and @LABEL@ occurs exactly once in kScript, so
// replacing the first match is enough; a placeholder that is not found leaves the text as it was,
// and its bare name would then stay in the script.
void replace(std::string& text, std::string_view placeholder, const std::string& value) {
  auto at = text.find(placeholder);
  // The value goes in as it is: it is already a quoted literal from js_string, which is why the
  // placeholders stand unquoted in kScript, as in `const KEY = @KEY@;`.
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

// Nothing is cached: each call copies kScript and fills it, and the run key becomes part of the
// script's text, so the returned string carries the key as the key itself does.
std::string bridge_script(std::string_view key, std::string_view label) {
  // kScript is a constant view; each call edits a fresh copy, so many views with different keys
  // and labels can be given scripts without one filling reaching the next.
  std::string script(kScript);
  replace(script, "@PAGES@", js_string(std::string(kAppOrigin) + "/"));
  // The key is read into the closure's KEY only after the claim test and the document test pass,
  // and leaves it only as the x-korvenhale-key header of each request; parse_ipc_request takes the
  // first such header into BridgeCall::key and never hands it on as a request header.
  replace(script, "@KEY@", js_string(key));
  // The label is shown frozen as __KORVENHALE__.window.label for the page to read; the window
  // commands themselves act on the window that holds the calling view, which parse_ipc_request
  // takes from the view and not from this value.
  replace(script, "@LABEL@", js_string(label));
  // The text ends by calling its own arrow function, so installing it is all it takes to run.
  // event_script calls window.__KORVENHALE__.__deliver, which exists only where this script gave a
  // page the bridge; elsewhere the name holds undefined and the && in event_script stops the call.
  return script;
}

}  // namespace korvenhale::shell::gtk
