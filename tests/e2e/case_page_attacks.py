"""A hostile script in the program's own page: it cannot take the main frame to a document
of its own making (blob:, about:, data:) to learn the run key or pose as the bridge, cannot
make the bridge's answers hang or its events carry a prototype through Object.prototype,
and runs nothing outside the policy in a script shown in a frame or in the workers started
from the program's scripts."""

SCENARIOS = [
    "attacks.main_frame_stays",
    "attacks.prototype_lookups",
    "attacks.proto_payload",
    "attacks.script_document",
    "attacks.worker_policy",
    "bridge.inline_json",
]


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    for name in SCENARIOS:
        session.scenario(window, name)
