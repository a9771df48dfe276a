"""Calls through the real bridge: a JSON answer from an inline and from a task command,
error answers, and the bridge object itself."""

SCENARIOS = [
    "bridge.shape",
    "bridge.inline_json",
    "bridge.task_json",
    "bridge.invalid_args",
    "bridge.unknown_command",
    "bridge.empty_command",
    "bridge.key_stays_private",
    "bridge.key_required",
    "bridge.stays_on_app_origin",
]


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    for name in SCENARIOS:
        session.scenario(window, name)
    with session.step("no window was opened by the page"):
        assert session.program_windows() == [window], f"windows: {session.program_windows()}"
