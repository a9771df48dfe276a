// Runs inside document.svg and document.xml, from the app's own origin (which the policy
// admits), after their inline script (which it must not). In a frame, an <object> or an
// <embed> it tells the page that holds it what ran; as the main document it reports the
// outcome of its scenario: no inline script ran, and no bridge was installed.
(() => {
  const seen = {
    inline: window.__inline || 'blocked',
    bridge: '__KORVENHALE__' in window ? typeof window.__KORVENHALE__ : 'absent',
  };
  if (window.parent !== window) {
    window.parent.postMessage({ probe: location.pathname, ...seen }, '*');
    return;
  }
  const expected = { inline: 'blocked', bridge: 'undefined' };
  const ok = JSON.stringify(seen) === JSON.stringify(expected);
  window.__e2eReport(document.documentElement.getAttribute('data-scenario'),
    ok ? '' : `expected ${JSON.stringify(expected)}, got ${JSON.stringify(seen)}`);
})();
