// Exports whose plaintext must not outlive its shred on the disk. The harness
// (tests/e2e/case_shred_btrfs.py, case_shred_ext4.py) puts the data folder on a file-system
// image and reads the raw image afterwards for the marker these files are made of.

// One line of 32 bytes; tests/e2e/disk_image.py counts MARKER in the raw image.
const MARKER = 'korvenhale-shred-marker';

function marked(size) {
  const bytes = new Uint8Array(size);
  const encoder = new TextEncoder();
  for (let at = 0, n = 0; at < size; at += 32, n += 1) {
    bytes.set(encoder.encode(`${MARKER} ${String(n).padStart(7, '0')}\n`).subarray(0, size - at), at);
  }
  return bytes;
}

// Two exports of 1 MiB each.
export async function two_exports({ bridge, equal }) {
  for (const name of ['uno.txt', 'dos.txt']) {
    const path = await bridge.invoke('create_ephemeral_file', marked(1 << 20), { headers: { 'x-file-name': name } });
    equal(path.endsWith(`/${name}`), true, `the path ${path}`);
  }
}

// The front end's lock: every export is shredded.
export async function lock({ bridge, equal }) {
  equal(await bridge.invoke('set_vault_locked', { locked: true }), null, 'set_vault_locked true');
}

// An export of 24 MiB where about 12 MiB are free.
export async function too_big({ bridge, rejects }) {
  await rejects(bridge.invoke('create_ephemeral_file', marked(24 << 20), { headers: { 'x-file-name': 'grande.txt' } }),
    'No space left on device (os error 28)', 'create_ephemeral_file of 24 MiB');
}
