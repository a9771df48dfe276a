// Checks, inside the page, that every kind of file the front end ships reached it under the
// app's content security policy: the development front end's stylesheet, its font and the
// logo, and the test front end's module worker. The asset scenarios import this module and
// await checkFixture(): "ok", or what failed.

const WORKER_TIMEOUT_MS = 5000;

function pageLoaded() {
  if (document.readyState === 'complete') return Promise.resolve();
  return new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
}

// The stylesheet declares the page's colours as custom properties: the accent is there only
// when it applied.
function checkStylesheet() {
  const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
  return accent === '#7c3aed' ? null : `stylesheet not applied (--accent ${JSON.stringify(accent)})`;
}

async function checkFont() {
  const family = '"JetBrains Mono"';
  try {
    const faces = await document.fonts.load(`16px ${family}`);
    if (faces.length === 0) return 'font: no face for JetBrains Mono';
    const failed = faces.filter((face) => face.status !== 'loaded');
    if (failed.length > 0) return `font: face status ${failed.map((face) => face.status).join(', ')}`;
    if (!document.fonts.check(`16px ${family}`)) return 'font: not available after loading';
    return null;
  } catch (error) {
    return `font: ${error}`;
  }
}

async function checkLogo() {
  const logo = document.querySelector('img.logo');
  if (!logo) return 'logo: no img.logo in the page';
  if (!logo.complete) {
    await new Promise((resolve) => {
      logo.addEventListener('load', resolve, { once: true });
      logo.addEventListener('error', resolve, { once: true });
    });
  }
  return logo.naturalWidth > 0 ? null : `logo: ${logo.src} did not load`;
}

// The same checksum as the worker computes.
function checksum(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash;
}

function checkWorker() {
  return new Promise((resolve) => {
    let worker;
    let timer;
    const finish = (problem) => {
      clearTimeout(timer);
      if (worker) worker.terminate();
      resolve(problem);
    };
    try {
      worker = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
    } catch (error) {
      finish(`worker: ${error}`);
      return;
    }
    const id = Math.floor(Math.random() * 1e9);
    const text = `korvenhale fixture ${id}`;
    timer = setTimeout(() => finish(`worker: no answer within ${WORKER_TIMEOUT_MS} ms`), WORKER_TIMEOUT_MS);
    worker.addEventListener('error', (event) => finish(`worker: ${event.message || 'failed to start'}`));
    worker.addEventListener('messageerror', () => finish('worker: answer could not be read'));
    worker.addEventListener('message', (event) => {
      const answer = event.data ?? {};
      if (answer.id !== id) finish(`worker: answered ${JSON.stringify(answer)}`);
      else if (answer.checksum !== checksum(text)) finish(`worker: wrong checksum ${answer.checksum}`);
      else if (answer.origin !== location.origin) finish(`worker: ran at ${answer.origin}`);
      else finish(null);
    });
    worker.postMessage({ id, text });
  });
}

export async function checkFixture() {
  await pageLoaded();
  const problems = [checkStylesheet(), ...(await Promise.all([checkFont(), checkLogo(), checkWorker()]))];
  const failures = problems.filter((problem) => problem !== null);
  return failures.length === 0 ? 'ok' : failures.join('; ');
}
