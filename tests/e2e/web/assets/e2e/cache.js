// The attachment cache as the page uses it, where the case has put something in its way.

// The id whose part name the case fills before the program starts (case_cache_leftovers.py).
const LEFTOVER_ID = 'feed0000-0000-4000-8000-0000000000aa';

// A write of that id is answered, lands in the cache and reads back, whatever held the
// part name.
export async function write_over_leftover({ bridge, equal }) {
  const bytes = new Uint8Array(70000);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 13) % 256;
  equal(await bridge.invoke('blob_cache_write', bytes, { headers: { 'x-blob-id': LEFTOVER_ID } }), null,
    'blob_cache_write');
  equal(await bridge.invoke('blob_cache_read', { id: LEFTOVER_ID }), bytes.buffer, 'the bytes read back');
  equal(await bridge.invoke('blob_cache_usage'), bytes.length, 'blob_cache_usage');
}
