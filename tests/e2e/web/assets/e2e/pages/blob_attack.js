// Runs only if a window's main frame was let go to a blob: document (attacks.main_frame_stays),
// which is then a failure in itself; it tells what else the document got. It replaces
// XMLHttpRequest's setRequestHeader, tries to take the bridge's name (to hear the shell's
// events), and has a frame of the app's origin rewrite it with document.open(), after which
// WebKit runs the document-start scripts again in this realm, now at the frame's address.
(() => {
  const KEY_LIKE = /[0-9a-f]{64}/;
  const headers = [];
  const original = XMLHttpRequest.prototype.setRequestHeader;
  XMLHttpRequest.prototype.setRequestHeader = function (name, value) {
    headers.push(`${name}: ${value}`);
    return original.call(this, name, value);
  };
  let name = 'claimed before';
  try {
    // Could it pose as the bridge, to hear the events the shell hands to this name? It
    // gives the name back, so that the rewrite below is tried as well.
    Object.defineProperty(window, '__KORVENHALE__', {
      value: { __deliver: () => {} }, configurable: true, writable: true });
    delete window.__KORVENHALE__;
    name = 'taken';
  } catch {
    // The shell claimed it at the document's start.
  }
  window.__afterReopen = async () => {
    const bridge = window.__KORVENHALE__;
    let calls = 'no bridge';
    if (bridge && typeof bridge.invoke === 'function') {
      try {
        calls = `device_name answered ${JSON.stringify(await bridge.invoke('device_name'))}`;
      } catch (error) {
        calls = `device_name refused: ${error}`;
      }
    }
    const key = headers.some((text) => KEY_LIKE.test(text)) ? 'learned' : 'not learned';
    document.title = `e2e:attacks.main_frame_stays:fail:the main frame showed ${location.href}; ` +
      `the bridge's name: ${name}; after the rewrite: ${calls}; the key: ${key}`;
  };
  document.addEventListener('DOMContentLoaded', () => {
    const frame = document.createElement('iframe');
    frame.src = 'app://localhost/assets/e2e/pages/rewrite_top.html';
    document.body.append(frame);
  });
})();
