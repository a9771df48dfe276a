// The main view of the development front end: shows what the page knows of the shell, so
// that a person who starts the program with scripts/run.sh sees that the bridge is there.
export function mount(root, bridge) {
  const title = document.createElement('h1');
  title.textContent = 'Korvenhale';

  const state = document.createElement('dl');
  const term = document.createElement('dt');
  term.textContent = 'Shell';
  const value = document.createElement('dd');
  value.textContent = bridge ? `bridge ready, window "${bridge.window.label}"` : 'no bridge';
  state.append(term, value);
  root.append(title, state);
}
