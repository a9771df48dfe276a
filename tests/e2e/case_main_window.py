"""The main window: frameless, 1100 x 750, titled "Korvenhale", showing the page, whose
website data lives in the per-user data folder."""

import os


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    with session.step("check the main window's shape"):
        session.wait_for(lambda: session.geometry(window)["mapped"], 10, "the window to be mapped")
        geometry = session.geometry(window)
        assert (geometry["width"], geometry["height"]) == (1100, 750), f"size {geometry['width']}x{geometry['height']}"
        extents = session.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"]).stdout
        assert "= 0, 0, 0, 0" in extents, f"the window manager framed it: {extents.strip()}"
        assert session.window_name(window) == "Korvenhale", f"title {session.window_name(window)!r}"
    session.wait_for_page(window)
    with session.step("screenshot of the page"):
        # A page that never paints leaves the window one flat colour.
        session.wait_for(lambda: session.pixel_spread(session.screenshot("main_window", window)) > 0.01, 10,
                         "the page to paint (see main_window.png)", interval=0.5)
    with session.step("the views keep their website data in the per-user data folder"):
        webview = os.path.join(session.root, "data", "com.korvenhale.desktop", "webview")
        for folder in ("data", "cache"):
            assert os.path.isdir(os.path.join(webview, folder)), f"no {folder} folder in {webview}"
