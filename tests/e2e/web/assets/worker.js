// A module worker, loaded as the front end's workers are: new Worker(url, { type: 'module' }).
// It answers each message with a checksum of the text it was sent. `import.meta` exists only in
// a module, so a worker started as a classic script fails to parse instead of answering.
const origin = new URL(import.meta.url).origin;

function checksum(text) {
  // FNV-1a over the UTF-16 code units: cheap, and the page can compute the same value.
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

self.addEventListener('message', (event) => {
  const { id, text } = event.data ?? {};
  self.postMessage({ id, checksum: checksum(String(text ?? '')), origin });
});
