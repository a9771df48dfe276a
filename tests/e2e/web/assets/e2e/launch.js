// Scenarios of further launches, deep links and the tray; the harness launches the
// program again or clicks the tray while they wait.

// The link the harness hands to a second launch, and the form the queue keeps it in.
const SECOND_LINK = 'korvenhale://send/abc#key=x';
// The link of the program's own first launch (case_launch_link.py).
const FIRST_LINK = 'korvenhale://send/first#key=y';

// Tells the harness that the scenario has reached `step` (wait_for_scenario_step). The
// title still ends in ":running", so finish_scenario keeps waiting for the outcome.
function reached(name, step) {
  document.title = `e2e:launch.${name}:${step}:running`;
}

// Listens to `event` and reports to the harness that it does.
async function listening(bridge, name, event) {
  const seen = [];
  await bridge.listen(event, (delivered) => seen.push(delivered));
  reached(name, 'listening');
  return seen;
}

// The harness launches the program twice more: first with another link and a further
// argument (not taken), then with SECOND_LINK alone, its scheme in capitals. The running
// instance takes the launches in order, so when the event of the second is here, an
// event or a queued link of the first would have come before it.
export async function second_launch_link({ bridge, equal, until }) {
  const seen = await listening(bridge, 'second_launch_link', 'send-link');
  await until(() => seen.length > 0, 'send-link', 20000);
  equal(seen, [{ event: 'send-link', payload: null }], 'the send-link events');
  equal(await bridge.invoke('take_send_links'), [SECOND_LINK], 'the first take_send_links');
  equal(await bridge.invoke('take_send_links'), [], 'the next take_send_links');
}

// The harness launches the program again with SECOND_LINK from another session (without
// XDG_RUNTIME_DIR, or with it while this instance runs without).
export async function session_link({ bridge, equal, until }) {
  const seen = await listening(bridge, 'session_link', 'send-link');
  await until(() => seen.length > 0, 'send-link', 20000);
  equal(seen, [{ event: 'send-link', payload: null }], 'the send-link events');
  equal(await bridge.invoke('take_send_links'), [SECOND_LINK], 'the first take_send_links');
  equal(await bridge.invoke('take_send_links'), [], 'the next take_send_links');
}

export async function queue_empty({ bridge, equal }) {
  equal(await bridge.invoke('take_send_links'), [], 'take_send_links');
}

export async function first_launch_link({ bridge, equal }) {
  equal(await bridge.invoke('take_send_links'), [FIRST_LINK], 'the first take_send_links');
  equal(await bridge.invoke('take_send_links'), [], 'the next take_send_links');
}

// The harness chooses "Bloquear bóveda" in the tray menu.
export async function tray_lock({ bridge, equal, until }) {
  const seen = await listening(bridge, 'tray_lock', 'tray-lock');
  await until(() => seen.length > 0, 'tray-lock', 20000);
  equal(seen, [{ event: 'tray-lock', payload: null }], 'the tray-lock events');
}

// A plaintext file for the tray's quit item to shred.
export async function ephemeral_file({ bridge, equal }) {
  const body = new TextEncoder().encode('texto en claro\n');
  const path = await bridge.invoke('create_ephemeral_file', body, { headers: { 'x-file-name': 'salida.txt' } });
  equal(typeof path === 'string' && path.endsWith('/salida.txt'), true, `create_ephemeral_file answered ${path}`);
}
