// Scenarios that open the program's other windows; the harness checks the windows.

// An export window for a new ephemeral file "informe.txt".
export async function open_export({ bridge, equal }) {
  const body = new TextEncoder().encode('contenido de prueba\n');
  const path = await bridge.invoke('create_ephemeral_file', body, { headers: { 'x-file-name': 'informe.txt' } });
  equal(typeof path === 'string' && path.endsWith('/informe.txt'), true, `create_ephemeral_file answered ${path}`);
  equal(await bridge.invoke('open_export_window', { path }), null, 'open_export_window');
}
