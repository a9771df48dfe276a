// The export view: the small window that shows one ephemeral file so the user can drag
// it out. The file is shredded when this window goes, so the window closes itself on
// Escape, on its done button and after five minutes at the latest.
const LIFETIME_MS = 300_000;
// How far the pointer must travel with the button down before it counts as a drag.
const DRAG_THRESHOLD_PX = 4;

const STYLE = `
#root { padding: 16px; }
.export { display: flex; flex-direction: column; gap: 10px; user-select: none; }
.export-file { border: 1px dashed #5b5670; border-radius: 8px; padding: 14px; cursor: grab; }
.export-file.dragging { cursor: grabbing; border-color: #a89cff; }
.export-name { margin: 0; font-weight: bold; overflow-wrap: anywhere; }
.export-size, .export-hint, .export-status { margin: 4px 0 0; font-size: 12px; color: #b9b4cc; }
.export-status:empty { display: none; }
.export-done { align-self: flex-end; }
`;

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function mount(root, bridge) {
  const style = element('style', '', STYLE);
  document.head.append(style);

  const view = element('section', 'export');
  const file = element('div', 'export-file');
  file.id = 'export-file';
  file.draggable = true;
  const name = element('p', 'export-name', '…');
  name.id = 'export-name';
  const size = element('p', 'export-size');
  size.id = 'export-size';
  const hint = element('p', 'export-hint', 'Drag the file to a folder or another application.');
  file.append(name, size, hint);
  const status = element('p', 'export-status');
  status.id = 'export-status';
  const done = element('button', 'export-done', 'Done');
  done.id = 'export-done';
  done.type = 'button';
  view.append(file, status, done);
  root.append(view);

  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    bridge.window.close();
  };
  const timer = setTimeout(close, LIFETIME_MS);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });
  done.addEventListener('click', close);

  bridge
    .invoke('export_window_file', {})
    .then((info) => {
      name.textContent = info.name;
      size.textContent = formatSize(info.size);
      file.title = info.path;
      document.title = info.name;
    })
    .catch((error) => {
      name.textContent = '';
      status.textContent = String(error);
    });

  // One native drag at a time; the command answers once the drag has ended.
  let dragging = false;
  const drag = () => {
    if (dragging || closed) return;
    dragging = true;
    file.classList.add('dragging');
    status.textContent = '';
    bridge
      .invoke('drag_export_file', {})
      .catch((error) => {
        status.textContent = String(error);
      })
      .finally(() => {
        dragging = false;
        file.classList.remove('dragging');
      });
  };

  let pressed = null;
  file.addEventListener('mousedown', (event) => {
    if (event.button === 0) pressed = { x: event.clientX, y: event.clientY };
  });
  window.addEventListener('mouseup', () => {
    pressed = null;
  });
  file.addEventListener('mousemove', (event) => {
    if (!pressed || (event.buttons & 1) === 0) return;
    if (Math.hypot(event.clientX - pressed.x, event.clientY - pressed.y) < DRAG_THRESHOLD_PX) return;
    pressed = null;
    drag();
  });
  // The web view's own drag would carry no file: replace it with the native one.
  file.addEventListener('dragstart', (event) => {
    event.preventDefault();
    pressed = null;
    drag();
  });
}
