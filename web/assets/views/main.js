// The main view of the development front end.
export function mount(root, bridge) {
  const title = document.createElement('h1');
  title.textContent = 'Korvenhale';
  root.append(title);
}
