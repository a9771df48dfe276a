// Scenarios of the embedded front end as the web view gets it: every kind of file loads
// under the served content security policy, and the policy is enforced.
import { checkFixture } from '../fixture-check.js';

const PROBE = '/assets/e2e/policy_probe.js';

export async function fixture({ equal }) {
  equal(await checkFixture(), 'ok', 'checkFixture');
}

// Collects the page's policy violations from now on.
function violations() {
  const seen = [];
  const record = (event) => seen.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
  document.addEventListener('securitypolicyviolation', record);
  return { seen, stop: () => document.removeEventListener('securitypolicyviolation', record) };
}

// Inserts an inline script element: it runs, or is refused, during the insertion.
function insertScript(setup) {
  const script = document.createElement('script');
  setup(script);
  document.head.append(script);
  script.remove();
}

// Inserts a script element with a source; resolves with its load or error event.
function loadScript(setup) {
  return new Promise((resolve) => {
    const script = document.createElement('script');
    setup(script);
    script.addEventListener('load', () => resolve('load'), { once: true });
    script.addEventListener('error', () => resolve('error'), { once: true });
    document.head.append(script);
  });
}

// What the policy refuses: inline code that no hash covers, eval and its kin, and scripts
// from anywhere but the app's own origin.
export async function refuses({ equal, until }) {
  const watch = violations();
  try {
    window.__korvenhaleInline = 'untouched';
    insertScript((script) => { script.textContent = "window.__korvenhaleInline = 'ran';"; });
    await until(() => watch.seen.some((v) => v.directive.startsWith('script-src') && v.blocked === 'inline'),
      'the violation report of the inline script');
    equal(window.__korvenhaleInline, 'untouched', 'an unhashed inline script');

    for (const [what, run] of [['eval', () => window.eval('1 + 1')], ['Function', () => new Function('return 1')()]]) {
      let outcome = 'no error';
      try {
        run();
      } catch (error) {
        outcome = error instanceof EvalError ? 'EvalError' : `${error}`;
      }
      equal(outcome, 'EvalError', what);
    }
    // A timer given a string is refused without an error, only with a report.
    setTimeout("window.__korvenhaleInline = 'timer';", 0);
    await until(() => watch.seen.filter((v) => v.blocked === 'eval').length >= 3, 'the eval violation reports');
    equal(window.__korvenhaleInline, 'untouched', 'code from a string');

    window.__korvenhaleData = 'untouched';
    equal(await loadScript((script) => { script.src = "data:text/javascript,window.__korvenhaleData='ran'"; }),
      'error', 'a data: script');
    const blob = URL.createObjectURL(new Blob(["window.__korvenhaleData = 'blob';"], { type: 'text/javascript' }));
    equal(await loadScript((script) => { script.src = blob; }), 'error', 'a blob: script');
    URL.revokeObjectURL(blob);
    equal(window.__korvenhaleData, 'untouched', 'scripts from elsewhere');
  } finally {
    watch.stop();
  }
}

// What the policy lets through: module and classic scripts from 'self', and an inline
// script whose text is exactly a served script file (its hash is in script-src); one
// byte more and the hash no longer matches.
export async function admits({ equal, until }) {
  const runs = () => window.__korvenhaleProbeRuns || 0;
  const before = runs();
  equal(await loadScript((script) => { script.type = 'module'; script.src = `${PROBE}?module`; }), 'load',
    'a module script from self');
  equal(runs(), before + 1, 'the module script ran');
  equal(await loadScript((script) => { script.src = `${PROBE}?classic`; }), 'load', 'a classic script from self');
  equal(runs(), before + 2, 'the classic script ran');

  const text = await (await fetch(PROBE)).text();
  insertScript((script) => { script.textContent = text; });
  equal(runs(), before + 3, 'an inline script with a listed hash');
  const watch = violations();
  try {
    insertScript((script) => { script.textContent = `${text} `; });
    await until(() => watch.seen.some((v) => v.blocked === 'inline'), 'the violation report of the altered script');
    equal(runs(), before + 3, 'an inline script whose hash is not listed');
  } finally {
    watch.stop();
  }
}

// The entry page's served policy: one script-src with 'self' and the hashes.
export async function served_policy({ equal }) {
  const response = await fetch('/index.html');
  const policy = response.headers.get('Content-Security-Policy') || '';
  const directives = policy.split(';').map((d) => d.trim().split(/\s+/)).filter((d) => d[0]);
  const scripts = directives.filter((d) => d[0] === 'script-src');
  equal(scripts.length, 1, 'script-src directives');
  equal(scripts[0].includes("'self'"), true, "script-src holds 'self'");
  const hashes = scripts[0].slice(1).filter((source) => source !== "'self'");
  equal(hashes.every((h) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(h)), true, `script hashes ${hashes.join(' ')}`);
  const style = directives.find((d) => d[0] === 'style-src');
  equal(style && style.slice(1), ["'self'", "'unsafe-inline'"], 'style-src');
}

// Pages whose name ends in ".htm", or in ".HTML" in capitals, are pages like any other:
// served under the policy with the hashes of their own inline scripts, so their own
// inline script runs while eval and an inline script of no listed hash are refused.
export async function other_pages({ equal, until }) {
  for (const page of ['/assets/e2e/pages/legacy.htm', '/assets/e2e/pages/LOUD.HTML']) {
    const response = await fetch(page);
    equal((response.headers.get('Content-Type') || '').split(';')[0], 'text/html', `${page}: the media type`);
    equal((response.headers.get('Content-Security-Policy') || '').includes('script-src'), true,
      `${page}: a policy with script-src`);
    const frame = document.createElement('iframe');
    frame.src = page;
    document.body.append(frame);
    try {
      await until(() => frame.contentWindow && frame.contentWindow.__probe, `${page}: the page's probe`);
      equal(frame.contentWindow.__probe, { inline: 'ran', eval: 'EvalError', unhashed: 'untouched' },
        `${page}: what the page could run`);
    } finally {
      frame.remove();
    }
  }
}
