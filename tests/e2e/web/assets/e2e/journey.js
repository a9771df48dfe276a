// One run of the program as the front end walks it, in the order tests/e2e/case_journey.py
// calls these scenarios; the harness does the user's part in between (the tray, a second
// launch, files dropped into a folder). The page is never reloaded, so what the
// listeners saw stays here from one scenario to the next.

// A send link as the browser hands it to a second launch.
export const SEND_LINK = 'korvenhale://send/6f1c2a9e-3b7d-4c52-9e0a-1d2b3c4d5e6f#key=q83vEjRWeJq8AQ';

// Attachment ids. The cache files of TOUCHED, STALE and RECENT are put in place by the
// harness, oldest first: TOUCHED (100 bytes), STALE and RECENT (1 GiB each, sparse).
const BLOB = '1B4E28BA-2FA1-11D2-883F-0016D3CCA427';
const TOUCHED = '00000000-0000-4000-8000-00000000000a';
const STALE = '00000000-0000-4000-8000-00000000000b';
const RECENT = '00000000-0000-4000-8000-00000000000c';
const WRITTEN = '00000000-0000-4000-8000-00000000000d';
const GIB = 1024 ** 3;

// The file names of the exports, and the key the harness drops into the watched folder.
export const EXPORT_NAME = 'extracto 2024.csv';
const DRAFT_NAME = 'borrador.txt';
const KEY_TEXT = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n';

const seen = { trayLocks: 0, lockAnswers: [], sendLinks: 0, detected: [] };
const kept = { exported: null, watched: null };

// Bytes 0, 1, ... 250, 0, 1, ... (the harness writes TOUCHED the same way).
function pattern(length, start = 0) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) bytes[i] = (start + i) % 251;
  return bytes;
}

function text(buffer) {
  return new TextDecoder().decode(buffer);
}

// What the real front end listens to from its start: the tray's lock (it locks the vault
// and reports it back), send links, and sensitive files.
export async function listen({ bridge }) {
  await bridge.listen('tray-lock', () => {
    seen.trayLocks += 1;
    bridge.invoke('set_vault_locked', { locked: true }).then(
      (answer) => seen.lockAnswers.push(answer),
      (error) => seen.lockAnswers.push(`error: ${error}`));
  });
  await bridge.listen('send-link', () => { seen.sendLinks += 1; });
  await bridge.listen('sensitive-file-detected', (event) => seen.detected.push(event.payload));
}

export async function unlock({ bridge, equal }) {
  equal(await bridge.invoke('set_vault_locked', { locked: false }), null, 'set_vault_locked false');
}

// After the second launch: the event came, and the queue holds the link once.
export async function send_link({ bridge, equal, until }) {
  await until(() => seen.sendLinks > 0, 'the send-link event');
  equal(await bridge.invoke('take_send_links'), [SEND_LINK], 'take_send_links');
  equal(await bridge.invoke('take_send_links'), [], 'take_send_links again');
}

// An attachment written (id in upper case), read back (lower case), removed.
export async function cache_roundtrip({ bridge, equal, rejects }) {
  const body = pattern(4096 + 17, 7);
  equal(await bridge.invoke('blob_cache_usage'), 0, 'usage of a new cache');
  equal(await bridge.invoke('blob_cache_write', body, { headers: { 'x-blob-id': BLOB } }), null, 'write');
  equal(await bridge.invoke('blob_cache_read', { id: BLOB.toLowerCase() }), body.buffer, 'read back');
  equal(await bridge.invoke('blob_cache_usage'), body.length, 'usage after the write');
  equal(await bridge.invoke('blob_cache_remove', { id: BLOB }), null, 'remove');
  equal(await bridge.invoke('blob_cache_read', { id: BLOB }), new ArrayBuffer(0), 'read after remove');
  equal(await bridge.invoke('blob_cache_usage'), 0, 'usage after remove');
  await rejects(bridge.invoke('blob_cache_read', { id: 'no-uuid' }), 'invalid attachment id', 'bad id');
}

// Over the 2 GiB limit: reading TOUCHED makes it the newest, so the write evicts STALE,
// the oldest, and nothing more.
export async function cache_evict({ bridge, equal }) {
  equal(await bridge.invoke('blob_cache_usage'), 2 * GIB + 100, 'usage of the prepared cache');
  equal(await bridge.invoke('blob_cache_read', { id: TOUCHED }), pattern(100).buffer, 'read of TOUCHED');
  equal(await bridge.invoke('blob_cache_write', pattern(200), { headers: { 'x-blob-id': WRITTEN } }), null,
    'write over the limit');
  equal(await bridge.invoke('blob_cache_usage'), GIB + 300, 'usage after eviction');
  equal(await bridge.invoke('blob_cache_read', { id: STALE }), new ArrayBuffer(0), 'STALE was evicted');
  equal(await bridge.invoke('blob_cache_read', { id: WRITTEN }), pattern(200).buffer, 'the new file stays');
}

export async function cache_clear({ bridge, equal }) {
  equal(await bridge.invoke('blob_cache_clear'), null, 'clear');
  equal(await bridge.invoke('blob_cache_usage'), 0, 'usage after clear');
  equal(await bridge.invoke('blob_cache_read', { id: RECENT }), new ArrayBuffer(0), 'RECENT after clear');
}

// A decrypted file handed to the native side and shown in its export window.
export async function export_file({ bridge, equal }) {
  const body = new TextEncoder().encode('fecha;importe\n2024-05-01;12,50\n');
  const path = await bridge.invoke('create_ephemeral_file', body,
    { headers: { 'x-file-name': encodeURIComponent(EXPORT_NAME) } });
  equal(typeof path === 'string' && path.endsWith(`/${EXPORT_NAME}`), true, `create_ephemeral_file answered ${path}`);
  kept.exported = path;
  equal(await bridge.invoke('open_export_window', { path }), null, 'open_export_window');
}

// After "Bloquear bóveda" in the tray: the page locked the vault once, and the exported
// file is no longer the program's.
export async function locked({ bridge, equal, rejects, until }) {
  await until(() => seen.lockAnswers.length > 0, 'the answer to set_vault_locked true');
  equal(seen.trayLocks, 1, 'tray-lock events');
  equal(seen.lockAnswers, [null], 'set_vault_locked true');
  await rejects(bridge.invoke('destroy_ephemeral_file', { path: kept.exported }),
    'file was not created by Korvenhale', 'the exported file after locking');
}

// Watches the default folder (the harness made it: a new home has no Downloads folder).
export async function watch({ bridge, equal }) {
  const paths = await bridge.invoke('default_watch_paths');
  equal(Array.isArray(paths) && paths.length === 1 && paths[0].endsWith('/Downloads'), true,
    `default_watch_paths answered ${JSON.stringify(paths)}`);
  equal(await bridge.invoke('update_watched_paths', { paths }), null, 'update_watched_paths');
  kept.watched = paths[0];
}

// The key dropped into the watched folder is reported once; the alert window opens.
export async function alert({ bridge, equal, until }) {
  await until(() => seen.detected.length > 0, 'sensitive-file-detected', 10000);
  equal(seen.detected, [{ path: `${kept.watched}/id_ed25519`, name: 'id_ed25519', extension: '',
    size: KEY_TEXT.length, category: 'ssh' }], 'the detected file');
  equal(await bridge.invoke('show_sensitive_alert'), null, 'show_sensitive_alert');
}

// The user chose to import and delete: the page reads the key, shreds it, closes the alert.
export async function shred({ bridge, equal, rejects }) {
  const path = seen.detected[0].path;
  equal(text(await bridge.invoke('read_detected_file', { path })), KEY_TEXT, 'read_detected_file');
  equal(await bridge.invoke('shred_and_delete_file', { path }), null, 'shred_and_delete_file');
  await rejects(bridge.invoke('read_detected_file', { path }), 'file not found', 'the key after shredding');
  equal(await bridge.invoke('close_sensitive_alert'), null, 'close_sensitive_alert');
  equal(await bridge.invoke('update_watched_paths', { paths: [] }), null, 'no more watching');
  equal(seen.detected.length, 1, 'sensitive-file-detected events');
}

// Unlocked again, a file is being exported when the user quits.
export async function draft({ bridge, equal }) {
  equal(await bridge.invoke('set_vault_locked', { locked: false }), null, 'set_vault_locked false');
  const path = await bridge.invoke('create_ephemeral_file', new TextEncoder().encode('sin terminar\n'),
    { headers: { 'x-file-name': DRAFT_NAME } });
  equal(typeof path === 'string' && path.endsWith(`/${DRAFT_NAME}`), true, `create_ephemeral_file answered ${path}`);
}
