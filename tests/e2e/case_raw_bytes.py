"""A raw body through the real bridge and raw bytes back: blob_cache_write with the
x-blob-id header, then blob_cache_read answers the same bytes as an ArrayBuffer."""


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    session.scenario(window, "bridge.raw_roundtrip")
