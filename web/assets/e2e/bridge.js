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
export async function stays_on_app_origin({ equal }) {
  const before = location.href;
  equal(window.open('app://localhost/index.html?export'), null, 'window.open');
  location.href = 'https://example.com/';
  await new Promise((resolve) => setTimeout(resolve, 500));
  equal(location.href, before, 'the page after a navigation elsewhere');
}
