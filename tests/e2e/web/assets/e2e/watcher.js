// Scenarios of the sensitive-file watcher and its alert window, run from the main window;
// the harness (tests/e2e/case_watcher.py) drops the files and watches the alert window.

// What the harness writes into id_rsa.
const SSH_KEY = Uint8Array.from({ length: 1500 }, (_, i) => (i * 7 + 3) % 256);

// Kept between the scenarios of one page.
const detected = [];
let folder;

// The Downloads folder (the harness points XDG_DOWNLOAD_DIR at $HOME/Descargas) is
// watched; a path that is no folder is dropped without a word.
export async function watch({ bridge, equal }) {
  const defaults = await bridge.invoke('default_watch_paths');
  equal(defaults.length === 1 && defaults[0].endsWith('/Descargas'), true, `default_watch_paths ${defaults}`);
  folder = defaults[0];
  await bridge.listen('sensitive-file-detected', (event) => detected.push(event.payload));
  // The harness's second folder, beside it: a report from there tells that the checks of
  // everything dropped before it have ended.
  const calm = folder.replace(/Descargas$/, 'calma');
  equal(await bridge.invoke('update_watched_paths', { paths: [folder, `${folder}/no-existe`, calm] }), null,
    'update_watched_paths');
}

// The harness has dropped notas.txt, id_rsa and clave.pem (renamed from a partial
// download) into the folder.
export async function detected_files({ bridge, equal, rejects, until }) {
  await until(() => detected.length >= 2, `two reports (have ${JSON.stringify(detected)})`, 10000);
  const byName = Object.fromEntries(detected.map((file) => [file.name, file]));
  equal(Object.keys(byName).sort(), ['clave.pem', 'id_rsa'], 'the reported names');
  equal(byName.id_rsa, { path: `${folder}/id_rsa`, name: 'id_rsa', extension: '', size: SSH_KEY.length, category: 'ssh' },
    'the report of id_rsa');
  equal(byName['clave.pem'], { path: `${folder}/clave.pem`, name: 'clave.pem', extension: 'pem', size: 0,
    category: 'certificate' }, 'the report of clave.pem');

  const key = `${folder}/id_rsa`;
  equal(await bridge.invoke('read_detected_file', { path: key }), SSH_KEY.buffer, 'read_detected_file id_rsa');
  const indirect = `${folder}/../Descargas//id_rsa`;
  equal(await bridge.invoke('read_detected_file', { path: indirect }), SSH_KEY.buffer, `read_detected_file ${indirect}`);
  await rejects(bridge.invoke('read_detected_file', { path: `${folder}/notas.txt` }),
    'file was not reported by the watcher', 'read_detected_file notas.txt');
  equal(await bridge.invoke('shred_and_delete_file', { path: key }), null, 'shred_and_delete_file id_rsa');
  await rejects(bridge.invoke('shred_and_delete_file', { path: key }), 'file not found', 'a second shred');
  await rejects(bridge.invoke('read_detected_file', { path: key }), 'file not found', 'a read after the shred');
}

export async function alert_show({ bridge, equal }) {
  equal(await bridge.invoke('show_sensitive_alert'), null, 'show_sensitive_alert');
}

// The alert is open and the harness has moved it: a second call leaves it alone.
export async function alert_again({ bridge, equal }) {
  equal(await bridge.invoke('show_sensitive_alert'), null, 'show_sensitive_alert again');
  const alerts = (await bridge.invoke('plugin:window|get_all_windows')).filter((label) => label === 'sensitive-alert');
  equal(alerts.length, 1, 'alert windows');
}

export async function alert_close({ bridge, equal }) {
  equal(await bridge.invoke('close_sensitive_alert'), null, 'close_sensitive_alert');
  equal(await bridge.invoke('close_sensitive_alert'), null, 'close_sensitive_alert with no alert open');
  equal((await bridge.invoke('plugin:window|get_all_windows')).includes('sensitive-alert'), false, 'the alert is gone');
}

// The harness has renamed the watched folder, put a link to a folder of keys under its
// name and dropped a decoy id_rsa into the renamed folder, then calma/settle.pem: a report
// of the decoy would name the key behind the link, and nothing of the key may be reached.
export async function swapped_folder({ bridge, equal, rejects, until }) {
  await until(() => detected.some((file) => file.name === 'settle.pem'),
    `the report of settle.pem (have ${JSON.stringify(detected)})`, 10000);
  equal(detected.map((file) => file.name).sort(), ['clave.pem', 'id_rsa', 'settle.pem'], 'the reported names');
  for (const command of ['read_detected_file', 'shred_and_delete_file']) {
    await rejects(bridge.invoke(command, { path: `${folder}/id_rsa` }), 'file was not reported by the watcher',
      `${command} through the link`);
  }
}
