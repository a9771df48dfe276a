// The development front end: picks one view from the URL, as the real front end does.
// The bridge object of the desktop shell is `window.__KORVENHALE__` (see README).
const query = new URLSearchParams(location.search);
const route = query.has('export') ? 'export' : query.has('alert') ? 'alert' : 'main';
const root = document.getElementById('root');

const views = {
  main: () => import('./views/main.js'),
  export: () => import('./views/export.js'),
  alert: () => import('./views/alert.js'),
};

views[route]()
  .then((view) => view.mount(root, window.__KORVENHALE__))
  .catch((error) => { root.textContent = `view failed: ${error}`; });
