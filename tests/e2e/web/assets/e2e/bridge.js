// Scenarios of the bridge itself: answers of every kind, through window.__KORVENHALE__.

const BLOB_ID = '123e4567-e89b-12d3-a456-426614174000';

export async function shape({ bridge, equal }) {
  equal(bridge === window.__KORVENHALE__, true, 'one global bridge object');
  equal(Object.isFrozen(bridge), true, 'the bridge is frozen');
  equal(bridge.window.label, 'main', 'window label');
  try {
    window.__KORVENHALE__ = null;
  } catch {
    // Modules are strict: the assignment throws, and must change nothing either way.
  }
  equal(window.__KORVENHALE__ === bridge, true, 'the global cannot be replaced');
}

export async function inline_json({ bridge, equal }) {
  equal(await bridge.invoke('take_send_links'), [], 'take_send_links');
}

export async function task_json({ bridge, equal }) {
  equal(await bridge.invoke('check_biometrics_available'), false, 'check_biometrics_available');
}

export async function invalid_args({ bridge, rejects }) {
  await rejects(bridge.invoke('update_watched_paths', {}),
    'invalid args `paths` for command `update_watched_paths`: command update_watched_paths missing required key paths',
    'update_watched_paths without paths');
}

export async function unknown_command({ bridge, rejects }) {
  await rejects(bridge.invoke('nosuch'), 'Command nosuch not found', 'unknown command');
}

export async function raw_roundtrip({ bridge, equal }) {
  const bytes = new Uint8Array(300);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) % 256;
  equal(await bridge.invoke('blob_cache_write', bytes, { headers: { 'x-blob-id': BLOB_ID } }), null,
    'blob_cache_write');
  const read = await bridge.invoke('blob_cache_read', { id: BLOB_ID });
  equal(read instanceof ArrayBuffer, true, 'blob_cache_read answers an ArrayBuffer');
  equal(read, bytes.buffer, 'the bytes read back');
}

// An event emitted by the page comes back to its listener; after unlisten it does not.
export async function events({ bridge, equal, until }) {
  const seen = [];
  const stop = await bridge.listen('e2e-ping', (event) => seen.push(event));
  await bridge.emit('e2e-ping', { n: 1, text: 'ñ\u2028"' });
  await until(() => seen.length === 1, 'the emitted event');
  equal(seen[0], { event: 'e2e-ping', payload: { n: 1, text: 'ñ\u2028"' } }, 'the delivered event');
  await bridge.emitTo('main', 'e2e-ping', 2);
  await until(() => seen.length === 2, 'the event emitted to main');
  equal(seen[1].payload, 2, 'payload of emitTo');
  await stop();
  await bridge.emit('e2e-ping', 3);
  await new Promise((resolve) => setTimeout(resolve, 200));
  equal(seen.length, 2, 'no event after unlisten');
}

// The bridge refuses a call that does not carry this run's key.
export async function key_required({ equal }) {
  for (const key of [null, 'not-the-key']) {
    const headers = { 'Content-Type': 'application/json' };
    if (key) headers['x-korvenhale-key'] = key;
    const response = await fetch('ipc://localhost/take_send_links', { method: 'POST', body: '{}', headers });
    equal(response.ok, false, `refused with key ${key}`);
    equal(await response.text(), 'invalid invoke key', `the refusal with key ${key}`);
  }
}

// Pages stay on the application's origin and open no windows.
export async function stays_on_app_origin({ bridge, equal }) {
  const before = location.href;
  equal(window.open('app://localhost/index.html?export'), null, 'window.open');
  location.href = 'https://example.com/';
  // The shell decides a navigation before it answers calls made after it: two answers
  // mean the decision is in.
  await bridge.invoke('take_send_links');
  await bridge.invoke('take_send_links');
  equal(location.href, before, 'the page after a navigation elsewhere');
}

// No name is an unknown name like any other, answered by the shell with its usual text.
export async function empty_command({ bridge, rejects }) {
  await rejects(bridge.invoke(''), 'Command  not found', 'the empty name');
}

// What a page could replace before it invokes: fetch, JSON, Headers and its methods, the
// promise's then, and getters on Object.prototype for every member fetch reads from its
// options. The bridge must use none of them, so none of them sees the run key (64
// hexadecimal digits); the calls still work.
export async function key_stays_private({ bridge, equal, rejects }) {
  const KEY_LIKE = /[0-9a-f]{64}/;
  const seen = [];
  const saved = [];
  const replace = (object, name, descriptor) => {
    saved.push([object, name, Object.getOwnPropertyDescriptor(object, name)]);
    Object.defineProperty(object, name, { ...descriptor, configurable: true });
  };
  const spy = (object, name) => {
    const original = object[name];
    replace(object, name, {
      writable: true,
      value: function (...args) {
        seen.push(this, ...args);
        return original.apply(this, args);
      },
    });
  };
  const originalEntries = Headers.prototype.entries;
  const requestMembers = ['headers', 'method', 'body', 'integrity', 'cache', 'credentials', 'mode', 'redirect',
    'referrer', 'referrerPolicy', 'keepalive', 'signal', 'window', 'priority', 'duplex'];
  try {
    spy(window, 'fetch');
    spy(JSON, 'stringify');
    spy(Promise.prototype, 'then');
    for (const name of ['set', 'append', 'get', 'has', 'entries', 'forEach', 'keys', 'values', Symbol.iterator]) {
      spy(Headers.prototype, name);
    }
    for (const name of requestMembers) {
      replace(Object.prototype, name, { get() { seen.push(this); return undefined; } });
    }
    equal(await bridge.invoke('take_send_links', {}, { headers: { 'x-extra': 'page' } }), [], 'take_send_links');
    equal(await bridge.invoke('take_send_links', new Uint8Array([1])), [], 'a call with a raw body');
  } catch (error) {
    throw typeof error === 'string' ? error : `the calls failed: ${error}`;
  } finally {
    for (const [object, name, descriptor] of saved.reverse()) {
      if (descriptor) Object.defineProperty(object, name, descriptor);
      else delete object[name];
    }
  }
  await rejects(bridge.invoke('nosuch'), 'Command nosuch not found', 'an unknown command afterwards');

  // Everything the replacements saw, searched for the key.
  const texts = [];
  const visit = (value, depth) => {
    if (typeof value === 'string') texts.push(value);
    if (value === null || typeof value !== 'object' || depth > 4) return;
    if (value instanceof Headers) {
      for (const [name, text] of originalEntries.call(value)) texts.push(`${name}: ${text}`);
      return;
    }
    for (const name of Object.getOwnPropertyNames(value)) {
      const descriptor = Object.getOwnPropertyDescriptor(value, name);
      if ('value' in descriptor) visit(descriptor.value, depth + 1);
    }
  };
  for (const value of seen) visit(value, 0);
  equal(KEY_LIKE.test('ab'.repeat(32)), true, 'the search itself');
  const leaked = texts.filter((text) => KEY_LIKE.test(text));
  equal(leaked.length, 0, `what the page's replacements saw: ${leaked.join(' | ')}`);
}
