// Scenarios of the data folder's own folders, run from the main window; the harness
// (tests/e2e/case_linked_folders.py) plants the links and looks at the disk around them.

// An export while `ephemeral` is a link: refused, naming the folder; nothing is written.
export async function export_refused({ bridge, equal }) {
  let error = null;
  try {
    const path = await bridge.invoke('create_ephemeral_file', new TextEncoder().encode('texto plano\n'),
      { headers: { 'x-file-name': 'plan.txt' } });
    error = `answered ${path}`;
  } catch (reason) {
    error = reason;
  }
  const refused = /^\/.+\/com\.korvenhale\.desktop\/ephemeral: a symbolic link, which the program does not follow$/;
  equal(typeof error === 'string' && refused.test(error), true, `create_ephemeral_file's refusal (${error})`);
}
