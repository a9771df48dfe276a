// Scenarios of ephemeral files and their export windows, run from the main window; the
// harness (tests/e2e/case_export.py) watches the windows and the files on disk between them.

// What each file holds: the harness expects the same bytes on disk.
const content = (name) => new TextEncoder().encode(`contenido de ${name}\n`);

// Paths by cleaned name, kept between the scenarios of one page.
const paths = {};

async function create(bridge, equal, header, name) {
  const path = await bridge.invoke('create_ephemeral_file', content(name), { headers: { 'x-file-name': header } });
  const shape = new RegExp(`/com\\.korvenhale\\.desktop/ephemeral/\\d+-\\d+/${name.replace(/\./g, '\\.')}$`);
  equal(shape.test(path), true, `the path ${path}`);
  paths[name] = path;
  return path;
}

async function open(bridge, equal, name) {
  equal(await bridge.invoke('open_export_window', { path: paths[name] }), null, `open_export_window ${name}`);
}

// Two files in export windows and a third that no window shows.
export async function open_two({ bridge, equal, rejects }) {
  await create(bridge, equal, 'informe%20final.txt', 'informe final.txt');
  await create(bridge, equal, 'notas.txt', 'notas.txt');
  await create(bridge, equal, '..%2Fsin%20ventana.txt', 'sin ventana.txt');
  const folders = new Set(Object.values(paths).map((path) => path.slice(0, path.lastIndexOf('/'))));
  equal(folders.size, 3, 'one sub-directory per file');
  await open(bridge, equal, 'informe final.txt');
  await open(bridge, equal, 'notas.txt');
  await rejects(bridge.invoke('export_window_file'), 'no file for this window', 'export_window_file from main');
  await rejects(bridge.invoke('open_export_window', { path: `${paths['notas.txt']}.otro` }),
    'file was not created by Korvenhale', 'open_export_window with a path never created');
}

// Locking closes every export window and shreds every file; unlocking changes nothing.
export async function lock({ bridge, equal, rejects }) {
  equal(await bridge.invoke('set_vault_locked', { locked: true }), null, 'set_vault_locked true');
  for (const name of ['informe final.txt', 'notas.txt', 'sin ventana.txt']) {
    await rejects(bridge.invoke('destroy_ephemeral_file', { path: paths[name] }), 'file was not created by Korvenhale',
      `destroy_ephemeral_file ${name} after the lock`);
  }
  equal(await bridge.invoke('set_vault_locked', { locked: true }), null, 'set_vault_locked true again');
  equal(await bridge.invoke('set_vault_locked', { locked: false }), null, 'set_vault_locked false');
}

// Two more windows: the harness closes one of them through the window manager.
export async function open_pair({ bridge, equal }) {
  await create(bridge, equal, 'uno.txt', 'uno.txt');
  await create(bridge, equal, 'dos.txt', 'dos.txt');
  await open(bridge, equal, 'uno.txt');
  await open(bridge, equal, 'dos.txt');
}

// The front end's quit; the harness sees the process end.
export async function quit({ bridge }) {
  await bridge.process.exit(0);
}
