// The alert view of the development front end: the sensitive-file alert window. The main
// page tells it which files are waiting through the front-end event `sensitive-alert-state`.
export function mount(root, bridge) {
  root.dataset.view = 'alert';

  const title = document.createElement('h1');
  title.textContent = 'Korvenhale: sensitive files';
  const list = document.createElement('ul');
  list.id = 'alert-files';
  const status = document.createElement('p');
  status.id = 'alert-status';
  const close = document.createElement('button');
  close.id = 'alert-close';
  close.textContent = 'Close';
  close.addEventListener('click', () => {
    bridge.invoke('close_sensitive_alert').catch((error) => { status.textContent = String(error); });
  });
  root.append(title, list, close, status);

  const show = (files) => {
    list.replaceChildren(...files.map((file) => {
      const item = document.createElement('li');
      item.textContent = `${file.name} (${file.category}, ${file.size} bytes)`;
      item.title = file.path;
      return item;
    }));
    status.textContent = files.length === 0 ? 'No files waiting.' : '';
  };
  show([]);

  bridge.listen('sensitive-alert-state', (event) => {
    const state = event && typeof event === 'object' && 'payload' in event ? event.payload : event;
    const files = Array.isArray(state) ? state : (state && Array.isArray(state.files) ? state.files : []);
    show(files);
  });
}
