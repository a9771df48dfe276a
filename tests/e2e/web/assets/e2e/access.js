// Scenarios of the command access table as the main window meets it.

// Commands that no window may call, and names of no command at all: the access decision
// refuses both the same way, before any plugin is looked up.
const REFUSED = [
  'plugin:dialog|open',
  'plugin:dialog|message',
  'plugin:deep-link|get_current',
  'plugin:clipboard-manager|read_text',
  'plugin:app|app_hide',
  'plugin:window|create',
  'plugin:window|set_title',
  'plugin:window|set_always_on_top',
  'plugin:webview|create_webview_window',
  'plugin:Window|hide',
  'plugin:nosuch|anything',
  'plugin:window|nosuch',
];

export async function refused({ bridge, equal, rejects }) {
  for (const command of REFUSED) {
    await rejects(bridge.invoke(command, { title: 'refused', value: true }), `Command ${command} not allowed by ACL`,
      command);
  }
  // The table's grants of main still hold.
  equal(await bridge.invoke('plugin:window|is_visible'), true, 'plugin:window|is_visible');
  equal(await bridge.invoke('plugin:app|name'), 'Korvenhale', 'plugin:app|name');
}

async function poll(test, what, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!(await test())) {
    if (Date.now() > end) throw `${what}: timed out`;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const windows = (bridge) => bridge.invoke('plugin:window|get_all_windows');

// Main hides itself while an export window is open, and shows itself again once the
// export window has closed: the harness checks that main is unmapped, then presses Escape
// in the export window, whose view closes its own window.
export async function hide_until_export_closes({ bridge, equal, rejects }) {
  const path = await bridge.invoke('create_ephemeral_file', new TextEncoder().encode('cerrar\n'),
    { headers: { 'x-file-name': 'cerrar.txt' } });
  const before = await windows(bridge);
  equal(await bridge.invoke('open_export_window', { path }), null, 'open_export_window');
  let label;
  await poll(async () => {
    label = (await windows(bridge)).find((name) => name.startsWith('export-') && !before.includes(name));
    return label !== undefined;
  }, 'the export window', 10000);

  equal(await bridge.window.hide(), null, 'hide');
  equal(await bridge.invoke('plugin:window|is_visible'), false, 'is_visible after hide');
  await poll(async () => !(await windows(bridge)).includes(label), `${label} to close`, 60000);
  equal(await bridge.window.show(), null, 'show');
  equal(await bridge.invoke('plugin:window|is_visible'), true, 'is_visible after show');
  await rejects(bridge.invoke('destroy_ephemeral_file', { path }), 'file was not created by Korvenhale',
    'the file of the closed export window');
}
