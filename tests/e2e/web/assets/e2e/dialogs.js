// Scenarios of the system dialogs; the harness answers the dialog.

// The folder picker, closed without a choice, answers null.
export async function pick_cancelled({ bridge, equal }) {
  equal(await bridge.invoke('pick_directory'), null, 'pick_directory after Escape');
}

// The folder picker answers the chosen folder's path (the harness chooses
// $HOME/e2e-picked).
export async function pick_chosen({ bridge, equal }) {
  const path = await bridge.invoke('pick_directory');
  equal(typeof path === 'string' && path.startsWith('/') && path.endsWith('/e2e-picked'), true,
    `pick_directory answered ${JSON.stringify(path)}`);
}
