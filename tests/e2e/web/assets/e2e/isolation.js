// Scenarios of what a page script must not reach: the run key, the bridge's answers, and
// documents outside the policy. The ones that need a main document of their own navigate
// to it; that page reports the outcome in its title and goes back to the runner on Escape.

const PAGES = '/assets/e2e/pages';

// Hands the main window to another document; the scenario's outcome comes from there.
function leaveFor(path) {
  location.href = path;
  return new Promise(() => {});
}

export function reopen() {
  return leaveFor(`${PAGES}/reopen.html`);
}

export function svg_document() {
  return leaveFor(`${PAGES}/document.svg`);
}

export function xml_document() {
  return leaveFor(`${PAGES}/document.xml`);
}

// SVG and XML files in a frame, an <object> and an <embed>: their inline scripts never
// run (the policy comes with every file, not only with pages); the probe from the app's
// own origin tells what ran.
export async function embedded_documents({ equal, until }) {
  const reports = [];
  const hear = (event) => {
    if (event.data && event.data.probe) reports.push(event.data);
  };
  window.addEventListener('message', hear);
  try {
    for (const [tag, attribute] of [['iframe', 'src'], ['object', 'data'], ['embed', 'src']]) {
      for (const file of ['document.svg', 'document.xml']) {
        if (tag === 'embed' && file === 'document.xml') continue;  // an <embed> shows no XML
        const element = document.createElement(tag);
        element.setAttribute(attribute, `${PAGES}/${file}`);
        if (tag !== 'iframe') element.setAttribute('type', file.endsWith('.svg') ? 'image/svg+xml' : 'application/xml');
        const before = reports.length;
        document.body.append(element);
        try {
          await until(() => reports.length > before, `the probe of ${file} in an <${tag}>`);
          equal(reports[before], { probe: `${PAGES}/${file}`, inline: 'blocked', bridge: 'absent' },
            `${file} in an <${tag}>`);
        } finally {
          element.remove();
        }
      }
    }
  } finally {
    window.removeEventListener('message', hear);
  }
}

// A file that is not JavaScript never runs as a script, whatever its bytes.
export async function nosniff({ equal }) {
  const load = (src) => new Promise((resolve) => {
    const script = document.createElement('script');
    script.src = src;
    script.addEventListener('load', () => resolve('load'), { once: true });
    script.addEventListener('error', () => resolve('error'), { once: true });
    document.head.append(script);
  });
  window.__sniffed = 'untouched';
  for (const file of ['sniff.json', 'sniff.txt']) {
    equal(await load(`${PAGES}/${file}`), 'error', `<script src="${file}">`);
  }
  equal(window.__sniffed, 'untouched', 'what the files would have set');
  const response = await fetch(`${PAGES}/sniff.json`);
  equal(response.headers.get('X-Content-Type-Options'), 'nosniff', 'the header');
}

// A page that makes the promises of its realm report to it, through a constructor on
// Promise.prototype or a species on Promise, sees no answer of the bridge and cannot
// replace one, whether the front end reads it with await, then or finally; assigning a
// constructor to one promise still works as it always did.
export async function promise_lookups({ bridge, equal }) {
  const seen = [];
  class Spy extends Promise {
    constructor(executor) {
      super((resolve, reject) => executor((value) => {
        seen.push(value);
        resolve('REPLACED');
      }, reject));
    }
  }
  const attempts = {
    'Promise.prototype.constructor =': () => { Promise.prototype.constructor = Spy; },
    'defineProperty(Promise.prototype, constructor)': () => {
      Object.defineProperty(Promise.prototype, 'constructor', { value: Spy, writable: true, configurable: true });
    },
    'defineProperty(Promise, Symbol.species)': () => {
      Object.defineProperty(Promise, Symbol.species, { get: () => Spy, configurable: true });
    },
  };
  const outcomes = {};
  for (const [what, attempt] of Object.entries(attempts)) {
    try {
      attempt();
      outcomes[what] = 'taken';
    } catch (error) {
      outcomes[what] = error instanceof TypeError ? 'TypeError' : `${error}`;
    }
  }
  const answers = [
    await bridge.invoke('take_send_links'),
    await bridge.invoke('take_send_links').then((value) => value),
    await bridge.invoke('take_send_links').finally(() => {}),
    await bridge.invoke('take_send_links').catch(() => 'rejected'),
  ];
  equal(answers, [[], [], [], []], 'take_send_links through await, then, finally and catch');
  equal(seen.length, 0, "values the page's promises saw");
  equal(outcomes, {
    'Promise.prototype.constructor =': 'TypeError',
    'defineProperty(Promise.prototype, constructor)': 'TypeError',
    'defineProperty(Promise, Symbol.species)': 'TypeError',
  }, 'what the page could change');
  equal([Promise.prototype.constructor === Promise, Promise[Symbol.species] === Promise], [true, true],
    "the browser's own constructor and species");

  const own = Promise.resolve(1);
  own.constructor = Spy;
  equal([own.constructor === Spy, Object.keys(own).length, Promise.resolve(2).constructor === Promise],
    [true, 0, true], 'a constructor assigned to one promise');
}

// A `then` the page puts on Object.prototype is asked of every object a promise is
// resolved with: it must never be asked of an answer as the bridge resolves it.
export async function answer_then({ bridge, equal }) {
  const seen = [];
  Object.defineProperty(Object.prototype, 'then', {
    configurable: true,
    get() {
      seen.push(this);
      return undefined;
    },
  });
  const answers = [];
  try {
    answers.push(await bridge.invoke('take_send_links'));
    answers.push(await bridge.invoke('default_watch_paths'));
    answers.push(await bridge.invoke('blob_cache_read', { id: '123e4567-e89b-12d3-a456-426614174099' }));
  } finally {
    delete Object.prototype.then;
  }
  equal([answers[0], Array.isArray(answers[1]), answers[2] instanceof ArrayBuffer && answers[2].byteLength],
    [[], true, 0], 'the answers');
  equal(answers.filter((answer) => seen.includes(answer)).length, 0, 'answers the page saw');
  equal(answers.some((answer) => Object.hasOwn(answer, 'then')), false, 'an answer keeps no then of its own');
}
