// Runs inside the pages that the asset scenarios open in a frame (legacy.htm, LOUD.HTML):
// records what the policy served with the page lets it do, for the scenario to read.
(() => {
  const result = { inline: window.__pageInline || 'untouched' };
  try {
    window.eval('1 + 1');
    result.eval = 'ran';
  } catch (error) {
    result.eval = error instanceof EvalError ? 'EvalError' : `${error}`;
  }
  window.__unhashed = 'untouched';
  const script = document.createElement('script');
  script.textContent = "window.__unhashed = 'ran';";
  document.head.append(script);
  script.remove();
  result.unhashed = window.__unhashed;
  window.__probe = result;
})();
