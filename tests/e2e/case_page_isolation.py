"""A hostile script in the page learns no run key, sees no answer of the bridge and runs
no document outside the policy: a rewrite by document.open() that makes WebKit run the
bridge's script again, promises whose look-ups the page changed, SVG and XML files as
frames and as the main document, and files that are not JavaScript loaded as scripts.
Between the main-document cases the page comes back to the runner, which still answers."""

SCENARIOS = [
    "isolation.promise_lookups",
    "isolation.answer_then",
    "isolation.embedded_documents",
    "isolation.nosniff",
    "isolation.reopen",
    "bridge.inline_json",
    "isolation.svg_document",
    "isolation.xml_document",
    "bridge.inline_json",
]


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    for name in SCENARIOS:
        session.scenario(window, name)
