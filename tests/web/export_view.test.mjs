// The export view's wiring, on a small stand-in for the DOM and the bridge: what it shows,
// when it starts the native drag, and the three ways it closes itself.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

class FakeElement {
  constructor(tag) {
    this.tag = tag;
    this.children = [];
    this.listeners = {};
    this.classes = new Set();
    this.classList = {
      add: (c) => this.classes.add(c),
      remove: (c) => this.classes.delete(c),
    };
    this.textContent = '';
  }
  append(...nodes) { this.children.push(...nodes); }
  addEventListener(type, handler) { (this.listeners[type] ??= []).push(handler); }
  fire(type, event = {}) {
    const full = { preventDefault() { this.prevented = true; }, ...event };
    for (const handler of this.listeners[type] ?? []) handler(full);
    return full;
  }
  find(id) {
    if (this.id === id) return this;
    for (const child of this.children) {
      const found = child.find?.(id);
      if (found) return found;
    }
    return null;
  }
}

let timers;
let calls;
let closes;
let answers;
let root;

function settle() { return new Promise((resolve) => setImmediate(resolve)); }

beforeEach(() => {
  timers = [];
  calls = [];
  closes = 0;
  answers = {
    export_window_file: () => Promise.resolve({ path: '/e/1-0/report.txt', name: 'report.txt', size: 2048 }),
    drag_export_file: () => Promise.resolve(null),
  };
  const documentStub = new FakeElement('document');
  documentStub.head = new FakeElement('head');
  documentStub.createElement = (tag) => new FakeElement(tag);
  globalThis.document = documentStub;
  globalThis.window = new FakeElement('window');
  globalThis.setTimeout = (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length - 1; };
  globalThis.clearTimeout = (id) => { if (timers[id]) timers[id].live = false; };
  root = new FakeElement('root');
});

const bridge = {
  invoke: (command, payload) => { calls.push(command); return answers[command](payload); },
  window: { close: () => { closes += 1; } },
};

async function mounted() {
  const view = await import('../../web/assets/views/export.js');
  view.mount(root, bridge);
  await settle();
  return view;
}

test('shows the name and size the native side reports', async () => {
  await mounted();
  assert.equal(root.find('export-name').textContent, 'report.txt');
  assert.equal(root.find('export-size').textContent, '2.0 KB');
  assert.deepEqual(calls, ['export_window_file']);
});

test('shows the error when the window has no file', async () => {
  answers.export_window_file = () => Promise.reject('no file for this window');
  await mounted();
  assert.equal(root.find('export-status').textContent, 'no file for this window');
});

test('starts one native drag once the pointer moves with the button down', async () => {
  await mounted();
  const file = root.find('export-file');
  file.fire('mousemove', { buttons: 1, clientX: 50, clientY: 50 });
  assert.deepEqual(calls, ['export_window_file']);  // no press on the file yet
  file.fire('mousedown', { button: 0, clientX: 10, clientY: 10 });
  file.fire('mousemove', { buttons: 1, clientX: 11, clientY: 11 });
  assert.deepEqual(calls, ['export_window_file']);  // not far enough
  let finish;
  answers.drag_export_file = () => new Promise((resolve) => { finish = resolve; });
  file.fire('mousemove', { buttons: 1, clientX: 30, clientY: 10 });
  assert.equal(file.fire('dragstart').prevented, true);
  assert.deepEqual(calls, ['export_window_file', 'drag_export_file']);
  finish(null);
  await settle();
  assert.equal(file.fire('dragstart').prevented, true);
  assert.deepEqual(calls, ['export_window_file', 'drag_export_file', 'drag_export_file']);
});

test('closes itself on Escape, on its done button and after five minutes, once', async () => {
  await mounted();
  const lifetime = timers.find((t) => t.ms === 300000);
  assert.ok(lifetime);
  document.fire('keydown', { key: 'Enter' });
  assert.equal(closes, 0);
  document.fire('keydown', { key: 'Escape' });
  assert.equal(closes, 1);
  assert.equal(lifetime.live, false);
  root.find('export-done').fire('click');
  assert.equal(closes, 1);

  root = new FakeElement('root');
  await mounted();
  root.find('export-done').fire('click');
  assert.equal(closes, 2);

  root = new FakeElement('root');
  timers = [];
  await mounted();
  timers.find((t) => t.ms === 300000).fn();
  assert.equal(closes, 3);
});
