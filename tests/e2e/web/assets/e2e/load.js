// Scenarios the benchmarks drive (bench/bridge_load), not the tests: they report figures
// in the page title as "bench:<JSON>" and stay there, since a figure is no verdict.

// Starts 600 update checks that will not end soon (the benchmark points the updater at a
// host that never answers), then times calls that need no blocking thread, one after the
// other, while those checks are being started: the bridge's answer time under load.
export function blocking_calls({ bridge }) {
  return measure(() => bridge.updater.check({ timeout: 120000 }), bridge);
}

// The same with 600 calls that need no thread (take_send_links): what the web view's queue
// and the main loop cost by themselves.
export function inline_calls({ bridge }) {
  return measure(() => bridge.invoke('take_send_links'), bridge);
}

function measure(start, bridge) {
  const count = 600;
  const probes = 40;
  (async () => {
    const settled = { ok: 0, failed: 0 };
    const t0 = performance.now();
    for (let i = 0; i < count; i += 1) {
      start().then(() => { settled.ok += 1; }, () => { settled.failed += 1; });
    }
    const startedMs = performance.now() - t0;
    const latencies = [];
    for (let i = 0; i < probes; i += 1) {
      const t = performance.now();
      await bridge.invoke('take_send_links');
      latencies.push(performance.now() - t);
    }
    const sorted = [...latencies].sort((a, b) => a - b);
    document.title = `bench:${JSON.stringify({
      count, probes, startedMs: Math.round(startedMs),
      firstMs: Math.round(latencies[0]), medianMs: Math.round(sorted[Math.floor(sorted.length / 2)]),
      maxMs: Math.round(sorted[sorted.length - 1]), totalProbeMs: Math.round(latencies.reduce((a, b) => a + b, 0)),
      settled,
    })}`;
  })();
  return new Promise(() => {});
}
