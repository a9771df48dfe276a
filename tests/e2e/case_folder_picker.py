"""The folder picker of pick_directory: Escape closes it and the answer is null; a folder
typed into it and confirmed is the answer."""

import os


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")

    session.start_scenario(window, "dialogs.pick_cancelled")
    with session.step("the picker opens"):
        dialog = session.wait_for(session.dialogs, 15, "the folder picker")[0]
        session.screenshot("folder_picker")
    with session.step("Escape closes the picker"):
        session.activate(dialog)
        session.key("Escape")
        session.wait_for(lambda: not session.dialogs(), 10, "the picker to close")
    session.finish_scenario(window, "dialogs.pick_cancelled")

    folder = os.path.join(session.env()["HOME"], "e2e-picked")
    os.makedirs(folder, exist_ok=True)
    session.start_scenario(window, "dialogs.pick_chosen")
    with session.step("choose a folder by typing its path"):
        dialog = session.wait_for(session.dialogs, 15, "the folder picker")[0]
        session.activate(dialog)
        # Typing "/" opens the picker's location entry; Return chooses what it names. GTK's
        # completion in that entry trips over keys typed faster than a person types.
        session.type_text("/")
        session.wait_quietly(lambda: False, 0.5)
        session.type_text(folder[1:], delay_ms=40)
        session.wait_quietly(lambda: False, 0.5)
        session.key("Return")
        session.wait_for(lambda: not session.dialogs(), 10, "the picker to close")
    session.finish_scenario(window, "dialogs.pick_chosen")
