"""The product as it ships, build/korvenhale, where every other case drives the test build:
it carries no test hooks (neither the scenario runner nor the page-title property is among
its bytes, and its window gets no such property); its main window shows the development
page; its icon sits in the tray, whose menu ends it with status 0; its connector refuses a
web page and answers the extension's ping; and neither GTK nor anything else it loads has
a warning to print, under a tray host, from start to quit."""

import extension

PRODUCT = True
TRAY_HOST = True
ENDS_PROGRAM = True

ORIGIN = "moz-extension://0f1e2d3c"
# What only the test build holds: the page-title property, and the key of the scenario
# runner and of its scenarios in the asset table.
TEST_BUILD_MARKS = [b"_KORVENHALE_PAGE_TITLE", b"/assets/e2e.js", b"/assets/e2e/"]


def contents(path):
    with open(path, "rb") as binary:
        return binary.read()


def run(session):
    with session.step("the product carries none of the test build's hooks"):
        product, test_build = contents(session.builds["product"]), contents(session.builds["test"])
        for mark in TEST_BUILD_MARKS:
            # Looked for in the test build too, so that a mark that is no longer there
            # cannot make the check pass.
            assert mark in test_build, f"{mark!r} is not in the test build {session.builds['test']}"
            assert mark not in product, f"{mark!r} is in the product {session.builds['product']}"

    session.launch()
    window = session.wait_for_window("Korvenhale")
    with session.step("the main window shows the development page"):
        session.wait_for(lambda: session.is_mapped(window), 10, "the main window to be mapped")
        geometry = session.geometry(window)
        assert (geometry["width"], geometry["height"]) == (1100, 750), f"size {geometry['width']}x{geometry['height']}"
        session.wait_for(lambda: session.pixel_spread(session.screenshot("product_window", window)) > 0.01, 10,
                         "the page to paint (see product_window.png)", interval=0.5)
        assert session.page_title(window) is None, f"the page's title is published: {session.page_title(window)!r}"

    icon = session.tray_icon()
    with session.step("the connector refuses a web page's origin"):
        def refused():
            try:
                extension.WebSocketClient(session.port, "https://example.com").close()
            except extension.HandshakeRefused as error:
                return str(error)
            except OSError:
                return None  # not listening yet
            raise AssertionError("a web page's origin was let in")
        answer = session.wait_for(refused, 20, "the connector to answer")
        assert answer == "HTTP/1.1 403 Forbidden: origin not allowed", answer
    with session.step("the connector answers the extension's ping: locked"):
        client = extension.connect(session, ORIGIN)
        extension.ping(client, 1, locked=True)
        opcode, _ = client.close()
        assert opcode == 0x8, f"close answered with opcode {opcode:#x}"

    with session.step('"Salir de Korvenhale" in the tray menu ends the program with status 0'):
        session.click_icon(icon, button=3)
        menu = session.wait_for(session.popup_menus, 10, "the tray menu")[0]
        session.screenshot("product_tray_menu")
        session.key("Down", "Down", "Down", "Return")
        session.wait_for(lambda: not session.is_mapped(menu) or session.program.poll() is not None, 10,
                         "the menu to close")
        status = session.program.wait(timeout=15)
        assert status == 0, f"exit status {status}"

    with session.step("from start to quit under a tray host, standard error holds only the program's own lines"):
        foreign = [line for line in session.program_stderr().splitlines() if not line.startswith("korvenhale: ")]
        assert foreign == [], f"lines not the program's own: {foreign}"
