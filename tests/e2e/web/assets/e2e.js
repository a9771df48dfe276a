// The scenario runner of the test front end, driven by key presses (see
// tests/e2e/README.md). The test build's entry page loads it beside the development front
// end; it listens in the main window only, once the main view has mounted. Typing a
// scenario name and Enter runs it; the outcome goes to document.title as
// "e2e:<name>:running", "e2e:<name>:ok" or "e2e:<name>:fail:<detail>".
//
// A scenario "<module>.<name>" is the exported async function <name> of
// ./e2e/<module>.js; it gets the helpers below and throws to fail.

const NAME = /^[a-z0-9_]+\.[a-z0-9_]+$/;

function describe(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

function show(value) {
  if (value instanceof ArrayBuffer) return `ArrayBuffer(${Array.from(new Uint8Array(value)).join(',')})`;
  return JSON.stringify(value);
}

// What every scenario gets.
function helpers(bridge) {
  const check = {
    bridge,
    // Deep equality through JSON.
    equal(actual, expected, what) {
      if (show(actual) !== show(expected)) throw `${what}: expected ${show(expected)}, got ${show(actual)}`;
    },
    // The call must reject with exactly this text (a plain string).
    async rejects(promise, text, what) {
      let outcome;
      try {
        outcome = await promise;
      } catch (error) {
        if (typeof error !== 'string') throw `${what}: rejected with a ${typeof error}, not a string: ${describe(error)}`;
        if (error !== text) throw `${what}: expected the error ${show(text)}, got ${show(error)}`;
        return;
      }
      throw `${what}: expected the error ${show(text)}, got the answer ${show(outcome)}`;
    },
    // Waits until `test()` is true, polling.
    async until(test, what, timeoutMs = 5000) {
      const end = Date.now() + timeoutMs;
      while (!test()) {
        if (Date.now() > end) throw `${what}: timed out`;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
  };
  return check;
}

async function run(name, bridge) {
  document.title = `e2e:${name}:running`;
  try {
    if (!NAME.test(name)) throw `not a scenario name: ${show(name)}`;
    if (!bridge) throw 'no bridge in this page';
    const [module, scenario] = name.split('.');
    const scenarios = await import(`./e2e/${module}.js`);
    if (typeof scenarios[scenario] !== 'function') throw `no scenario ${scenario} in ${module}`;
    await scenarios[scenario](helpers(bridge));
    document.title = `e2e:${name}:ok`;
  } catch (error) {
    document.title = `e2e:${name}:fail:${describe(error).replace(/\s+/g, ' ')}`;
  }
  return document.title;
}

// Resolves once the view has put its first element into the root.
function mounted(root) {
  if (!root || root.firstElementChild) return Promise.resolve();
  return new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      if (!root.firstElementChild) return;
      observer.disconnect();
      resolve();
    });
    observer.observe(root, { childList: true });
  });
}

// A line under the view with what was typed and the last outcome, for whoever watches.
function statusLine() {
  const line = document.createElement('p');
  line.id = 'e2e-status';
  line.className = 'mono';
  let typed = '';
  let last = '-';
  const paint = () => { line.textContent = `scenario: ${typed || '-'} | last: ${last}`; };
  paint();
  document.body.append(line);
  return {
    typing: (text) => { typed = text; paint(); },
    finished: (text) => { last = text; paint(); },
  };
}

// Collects typed characters; Enter runs the scenario named by them, Escape clears them
// and answers "e2e:ready" (the harness's sign that keys reach the page).
function attach(bridge) {
  const { typing, finished } = statusLine();
  let typed = '';
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      const name = typed;
      typed = '';
      typing(typed);
      event.preventDefault();
      run(name, bridge).then(finished);
    } else if (event.key === 'Escape') {
      typed = '';
      typing(typed);
      document.title = 'e2e:ready';
    } else if (event.key === 'Backspace') {
      typed = typed.slice(0, -1);
      typing(typed);
    } else if (event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey) {
      typed += event.key;
      typing(typed);
    }
  });
  // Marks the page as ready for scenarios.
  document.title = 'e2e:ready';
}

// Export and alert windows keep their own titles (the export view names its file there). A
// page without the bridge gets the runner too, so that every scenario fails saying so.
const bridge = window.__KORVENHALE__;
if (!bridge || bridge.window.label === 'main') {
  mounted(document.getElementById('root')).then(() => attach(bridge));
}
