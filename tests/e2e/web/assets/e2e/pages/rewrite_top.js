// In a frame of the blob: document of blob_attack.js: rewrites the top document with
// document.open() from this app page, whose address the top document then takes.
window.addEventListener('load', () => {
  const top = window.top;
  const after = top.__afterReopen;
  top.document.open();
  top.document.write('<!doctype html><title>e2e:attacks.main_frame_stays:running</title><p>rewritten</p>');
  top.document.close();
  if (after) after();
}, { once: true });
