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

// Reads one cached attachment (bench/cache_read/run.py puts a file of 256 MiB in the cache
// before the program starts) and times it until the page holds the bytes, while calls that
// need no thread (take_send_links) go on one after the other: how long another call waits.
export function cache_read({ bridge }) {
  const id = 'cafe0000-0000-4000-8000-000000000256';
  (async () => {
    let reading = true;
    const waits = [];
    const probe = (async () => {
      while (reading) {
        const t = performance.now();
        await bridge.invoke('take_send_links');
        waits.push(performance.now() - t);
      }
    })();
    const t0 = performance.now();
    const bytes = await bridge.invoke('blob_cache_read', { id });
    const readMs = performance.now() - t0;
    reading = false;
    await probe;
    document.title = `bench:${JSON.stringify({
      bytes: bytes.byteLength, readMs: Math.round(readMs * 10) / 10,
      probes: waits.length, probeMaxMs: Math.round(Math.max(...waits) * 10) / 10,
    })}`;
  })();
  return new Promise(() => {});
}
