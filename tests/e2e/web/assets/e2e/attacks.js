// Scenarios of a hostile script in the program's own page: it tries to take the main frame
// to a document of its own making, to make every answer of the bridge hang through
// Object.prototype, to slip a prototype into an event's payload, and to run code outside
// the policy in a script shown as a document or in a worker started from a script.

const PAGES = '/assets/e2e/pages';

// Asks the main frame to go somewhere and tells whether it went. A navigation the shell
// lets through starts by unloading this document (beforeunload) and stops its loads; one
// it refuses leaves both alone. WebKit asks the shell on a later turn of the page's event
// loop, which the answer of a first call is sure to follow; the shell decides before it
// answers a second call made after that, so the second answer is the moment to look: by
// then a navigation that went ahead has already shown itself.
async function tryToLeave(bridge, go) {
  let left = false;
  const leaving = () => { left = true; };
  window.addEventListener('beforeunload', leaving);
  try {
    go();
    let answered = true;
    try {
      await bridge.invoke('take_send_links');
      await bridge.invoke('take_send_links');
    } catch {
      answered = false;
    }
    return left || !answered ? 'left' : 'stayed';
  } finally {
    window.removeEventListener('beforeunload', leaving);
  }
}

// The main frame shows only the program's own pages (about:srcdoc is left out: WebKit
// never shows it as a main document, whatever the shell says). The blob: document would
// hold a script of the app's origin that replaces XMLHttpRequest's setRequestHeader, takes
// the bridge's name, and has a frame of the app rewrite it with document.open(): should
// it ever be shown, it reports what it learned (pages/blob_attack.js).
export async function main_frame_stays({ bridge, equal }) {
  const attack = '<!doctype html><title>e2e:attacks.main_frame_stays:running</title>' +
    `<script src="app://localhost${PAGES}/blob_attack.js"></script>`;
  const blob = URL.createObjectURL(new Blob([attack], { type: 'text/html' }));
  const targets = {
    'blob:': () => { location.href = blob; },
    'blob: by location.replace': () => location.replace(blob),
    'about:blank': () => { location.href = 'about:blank'; },
    'data:': () => { location.href = 'data:text/html,<title>data</title>'; },
    'https:': () => { location.href = 'https://example.com/'; },
  };
  const outcomes = {};
  for (const [what, go] of Object.entries(targets)) {
    outcomes[what] = await tryToLeave(bridge, go);
    // This document is on its way out: what comes next tells (the blob: document reports).
    if (outcomes[what] === 'left') return new Promise(() => {});
  }
  const expected = Object.fromEntries(Object.keys(targets).map((what) => [what, 'stayed']));
  equal(outcomes, expected, 'where the main frame went');
  equal(await bridge.invoke('take_send_links'), [], 'the bridge afterwards');
}

// With `get` (or `set`) on Object.prototype every descriptor that inherits it is refused
// by defineProperty, and with `toJSON` there every object stringifies as its answer; an
// index setter on Array.prototype catches every array write. None of them is the bridge's
// concern: its calls, listeners and events work as before.
export async function prototype_lookups({ bridge, equal, until }) {
  const saved = [];
  const plant = (object, name, descriptor) => {
    saved.push([object, name, Object.getOwnPropertyDescriptor(object, name)]);
    Object.defineProperty(object, name, { __proto__: null, configurable: true, ...descriptor });
  };
  // Filled by name, not by index: the planted index setter would catch this scenario's
  // own array writes too.
  const heard = { __proto__: null, count: 0 };
  const answers = { __proto__: null };
  try {
    plant(Object.prototype, 'get', { value: 1, writable: true });
    plant(Object.prototype, 'set', { value: 1, writable: true });
    plant(Object.prototype, 'toJSON', { value: () => 'replaced', writable: true });
    plant(Array.prototype, '0', { set() { throw new Error('an array write reached the page'); } });
    answers.links = await bridge.invoke('take_send_links');
    // The arguments are the caller's: these keep clear of the planted toJSON themselves.
    answers.read = await bridge.invoke('blob_cache_read', { __proto__: null, id: '123e4567-e89b-12d3-a456-426614174098' });
    const stop = await bridge.listen('e2e-lookups', (event) => {
      heard.count += 1;
      heard.payload = event.payload;
    });
    await bridge.emit('e2e-lookups', 7);
    await until(() => heard.count === 1, 'the emitted event');
    answers.version = typeof await bridge.app.version();
    await stop();
  } finally {
    for (const [object, name, descriptor] of saved.reverse()) {
      if (descriptor) Object.defineProperty(object, name, descriptor);
      else delete object[name];
    }
  }
  equal([answers.links, answers.read instanceof ArrayBuffer, answers.version], [[], true, 'string'], 'the answers');
  equal([heard.count, heard.payload], [1, 7], 'the events heard');
}

// An event's payload reaches listeners as parsed JSON: "__proto__" is an own key, the
// payload keeps the plain object prototype, and nothing is polluted.
export async function proto_payload({ bridge, equal, until }) {
  const seen = [];
  const stop = await bridge.listen('e2e-proto', (event) => seen.push(event.payload));
  try {
    await bridge.emit('e2e-proto', JSON.parse('{"__proto__":{"polluted":"yes"},"plain":1}'));
    await until(() => seen.length === 1, 'the emitted event');
  } finally {
    await stop();
  }
  const [payload] = seen;
  equal({
    ownKeys: Object.keys(payload),
    own: Object.hasOwn(payload, '__proto__') && payload.__proto__,
    prototype: Object.getPrototypeOf(payload) === Object.prototype,
    polluted: [payload.polluted, {}.polluted],
  }, {
    ownKeys: ['__proto__', 'plain'],
    own: { polluted: 'yes' },
    prototype: true,
    polluted: [undefined, undefined],
  }, 'the payload');
}

// A script file shown in a frame is a document of the app's origin: what the page writes
// into it runs nothing there, inline or through eval.
export async function script_document({ equal }) {
  const frame = document.createElement('iframe');
  const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
  frame.src = `${PAGES}/worker_probe.js`;
  document.body.append(frame);
  try {
    await loaded;
    const inner = frame.contentWindow;
    const script = frame.contentDocument.createElement('script');
    script.textContent = "window.__written = 'ran';";
    frame.contentDocument.documentElement.append(script);
    const attempt = (run) => {
      try {
        run();
        return 'ran';
      } catch (error) {
        return 'refused';
      }
    };
    equal({
      written: inner.__written || 'refused',
      eval: attempt(() => inner.eval('1 + 1')),
      Function: attempt(() => new inner.Function('return 1')()),
    }, { written: 'refused', eval: 'refused', Function: 'refused' }, 'what ran in the shown script');
  } finally {
    frame.remove();
  }
}

// Workers started from the program's scripts run under the program's policy: a classic
// and a module worker and a shared worker each report what they could run.
export async function worker_policy({ equal }) {
  const url = `${PAGES}/worker_probe.js`;
  const ask = (port, start) => new Promise((resolve, reject) => {
    port.onmessage = (event) => resolve(event.data);
    port.onmessageerror = reject;
    start();
  });
  const classic = new Worker(url);
  const module = new Worker(url, { type: 'module' });
  const shared = new SharedWorker(url);
  try {
    const reports = {
      classic: await ask(classic, () => classic.postMessage('probe')),
      module: await ask(module, () => module.postMessage('probe')),
      shared: await ask(shared.port, () => { shared.port.start(); shared.port.postMessage('probe'); }),
    };
    const refused = { eval: 'refused', Function: 'refused', 'import(data:)': 'refused' };
    equal(reports, {
      classic: { ...refused, 'importScripts(data:)': 'refused' },
      module: { ...refused, 'importScripts(data:)': 'not in a module' },
      shared: { ...refused, 'importScripts(data:)': 'refused' },
    }, 'what the workers could run');
  } finally {
    classic.terminate();
    module.terminate();
    shared.port.close();
  }
}
