// The main document of the scenario isolation.reopen. A page replaces what a script would
// take from the realm (fetch, XMLHttpRequest and its methods, Headers, defineProperty,
// freeze, bind, JSON, Promise and its then, TextDecoder), then rewrites itself with
// document.open/write/close, after which WebKit runs the document-start scripts again in
// this same realm. None of the replacements may be called while that happens, no bridge
// may be handed to them, the run key (64 hexadecimal digits) may reach none of them, and
// the bridge of the first run must stay and keep answering.
window.addEventListener('load', async () => {
  const report = window.__e2eReport;
  const apply = Reflect.apply;
  const construct = Reflect.construct;
  const describe = Object.getOwnPropertyDescriptor;
  const define = Object.defineProperty;
  const KEY_LIKE = /[0-9a-f]{64}/;
  const bridge = window.__KORVENHALE__;
  const calls = [];
  const bridges = [];
  const saved = [];
  const spy = (object, name) => {
    const original = object[name];
    const descriptor = describe(object, name);
    saved.push([object, name, descriptor]);
    const replacement = function (...args) {
      calls.push({ name: String(name), self: this, args });
      if (original === define && args[1] === '__KORVENHALE__' && args[2]) bridges.push(args[2].value);
      return new.target ? construct(original, args, new.target) : apply(original, this, args);
    };
    define(object, name, { ...descriptor, value: replacement });
  };
  const restore = () => {
    for (const [object, name, descriptor] of saved.reverse()) define(object, name, descriptor);
  };
  const strings = (values) => {
    const out = [];
    const visit = (value, depth) => {
      if (typeof value === 'string') out.push(value);
      if (value === null || typeof value !== 'object' || depth > 4) return;
      for (const name of Reflect.ownKeys(value)) {
        const descriptor = describe(value, name);
        if (descriptor && 'value' in descriptor) visit(descriptor.value, depth + 1);
      }
    };
    for (const value of values) visit(value, 0);
    return out;
  };

  let failure = '';
  try {
    for (const [object, names] of [
      [window, ['fetch', 'XMLHttpRequest', 'Headers', 'Promise', 'TextDecoder']],
      [XMLHttpRequest.prototype, ['open', 'setRequestHeader', 'send', 'getResponseHeader']],
      [EventTarget.prototype, ['addEventListener']],
      [Object, ['defineProperty', 'freeze', 'getOwnPropertyDescriptor', 'getPrototypeOf', 'create']],
      [Function.prototype, ['bind']],
      [JSON, ['stringify', 'parse']],
      [Promise.prototype, ['then']],
    ]) {
      for (const name of names) spy(object, name);
    }
    // Only once the parser is done does document.open() start a new document.
    document.open();
    document.write('<!doctype html><title>e2e:isolation.reopen:running</title><p>rewritten</p>');
    document.close();
    const during = calls.splice(0);

    // A bridge some later run handed over would now show what it does with the key.
    for (const handed of bridges) {
      try {
        await handed.invoke('device_name');
      } catch {
        // Its answer does not matter: what its call passed through does.
      }
    }
    const leaked = strings(calls.map((c) => [c.self, ...c.args]).flat()).filter((text) => KEY_LIKE.test(text));
    const after = window.__KORVENHALE__;
    restore();
    if (during.length !== 0) failure = `the page's replacements were called: ${during.map((c) => c.name).join(' ')}`;
    else if (bridges.length !== 0) failure = `${bridges.length} bridge(s) were handed to the page's defineProperty`;
    else if (leaked.length !== 0) failure = `the key reached the page: ${leaked.join(' | ')}`;
    else if (after !== bridge) failure = 'the bridge of the first run was replaced';
    else {
      const links = await bridge.invoke('take_send_links');
      if (JSON.stringify(links) !== '[]') failure = `take_send_links after the rewrite: ${JSON.stringify(links)}`;
    }
  } catch (error) {
    restore();
    failure = `${error}`;
  }
  report('isolation.reopen', failure);
}, { once: true });
