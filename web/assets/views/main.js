// The main view of the development front end: shows what the page knows of the shell
// and runs the end-to-end scenarios (see e2e.js).
import { attach } from '../e2e.js';

export function mount(root, bridge) {
  const title = document.createElement('h1');
  title.textContent = 'Korvenhale';

  const state = document.createElement('dl');
  const row = (name) => {
    const term = document.createElement('dt');
    term.textContent = name;
    const value = document.createElement('dd');
    state.append(term, value);
    return value;
  };
  const shell = row('Shell');
  const typed = row('Scenario');
  const result = row('Last result');
  shell.textContent = bridge ? `bridge ready, window "${bridge.window.label}"` : 'no bridge';
  typed.textContent = '-';
  result.textContent = '-';
  root.append(title, state);

  attach(bridge, {
    typing: (text) => { typed.textContent = text || '-'; },
    finished: (text) => { result.textContent = text; },
  });
}
