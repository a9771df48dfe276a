"""Folders the user linked: a data folder that is a link to a folder elsewhere starts, says
it closed that folder to other users, takes a second launch, exports and shreds there; an
export with another hard link is not overwritten, only its name goes; a linked `ephemeral`
is refused at start and for exports, as are linked `blobs`, `updates` and `webview`, each
with a line, and where they lead stays untouched."""

import os
import shutil
import stat

import case_export

ENDS_PROGRAM = True

IDENTIFIER = case_export.IDENTIFIER
REFUSED = "a symbolic link, which the program does not follow"


def quit_program(session, main):
    session.wait_for_page(main)
    session.type_text("export.quit")
    session.key("Return")
    status = session.program.wait(timeout=20)
    assert status == 0, f"exit status {status}"


def run(session):
    env = session.env()
    data = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
    moved = os.path.join(env["HOME"], "otro-disco", "korvenhale")
    with session.step("move the data folder elsewhere and link it back"):
        os.makedirs(moved)
        os.chmod(moved, 0o755)
        os.symlink(moved, data)

    session.launch()
    main = session.wait_for_window("Korvenhale")
    with session.step("the linked data folder is used and closed to other users, with a line"):
        line = f"korvenhale: the data folder {data} was open to other users (mode 0755); its mode is now 0700\n"
        session.wait_for(lambda: line in session.program_stderr(), 10, "the line on the folder's mode")
        assert stat.S_IMODE(os.stat(moved).st_mode) == 0o700, f"mode {stat.S_IMODE(os.stat(moved).st_mode):o}"
        assert os.path.islink(data), "the link was replaced"
        assert os.path.exists(os.path.join(moved, "instance.lock")), "no lock where the link leads"

    with session.step("a second launch hands over through the link"):
        status, _, stderr = session.launch_again([])
        assert status == 0, f"the second launch ended with status {status}: {stderr}"

    session.scenario(main, "export.open_two")
    with session.step("the exports lie where the link leads"):
        case_export.expect_files(session, ["informe final.txt", "notas.txt", "sin ventana.txt"])
        assert sorted(os.listdir(os.path.join(moved, "ephemeral"))) == case_export.sub_dirs(session)
        folder, _ = case_export.on_disk(session)["notas.txt"]
        exported = os.path.join(case_export.ephemeral_dir(session), folder, "notas.txt")
        kept = os.path.join(env["HOME"], "notas guardadas.txt")
        os.link(exported, kept)

    session.scenario(main, "export.lock")
    with session.step("the lock shreds every export, but not the content of one with another link"):
        session.wait_for(lambda: session.program_windows() == [main], 10, "main alone")
        assert case_export.sub_dirs(session) == [], f"sub-directories left: {case_export.sub_dirs(session)}"
        with open(kept, "rb") as file:
            assert file.read() == case_export.content("notas.txt"), "the other name's content was changed"
        line = f"korvenhale: {exported} has other hard links: this name was removed, its content was not overwritten\n"
        assert line in session.program_stderr(), "no line on the hard-linked export"
        assert os.stat(kept).st_nlink == 1, "the export's own name is still there"

    with session.step("quit"):
        quit_program(session, main)

    docs = os.path.join(env["HOME"], "docs")
    plan = os.path.join(docs, "projects", "plan.txt")
    # Each of the program's own folders made a link to a folder of the user's, holding a
    # file of the user's that nothing may touch.
    targets = {name: os.path.join(env["HOME"], f"destino-{name}") for name in ("blobs", "updates", "webview")}
    targets["ephemeral"] = docs
    with session.step("make the program's own folders links to folders of the user's"):
        os.makedirs(os.path.dirname(plan))
        with open(plan, "wb") as file:
            file.write(b"el plan\n")
        for name, target in targets.items():
            os.makedirs(target, exist_ok=True)
            if name != "ephemeral":
                with open(os.path.join(target, "mio.txt"), "wb") as file:
                    file.write(b"del usuario\n")
            shutil.rmtree(os.path.join(moved, name), ignore_errors=True)
            os.symlink(target, os.path.join(moved, name))

    session.launch()
    main = session.wait_for_window("Korvenhale")
    with session.step("each link is refused with a line that names it"):
        lines = [
            f"korvenhale: the start-up clean-up cannot open {data}/ephemeral: {REFUSED}\n",
            f"korvenhale: the attachment cache is not used in this run: {data}/blobs: {REFUSED}\n",
            f"korvenhale: the earlier updates could not be removed: {data}/updates: {REFUSED}\n",
            f"korvenhale: the web views keep no data on disk in this run: {data}/webview: {REFUSED}\n",
        ]
        for line in lines:
            session.wait_for(lambda: line in session.program_stderr(), 10, f"the line {line.strip()!r}")
    session.scenario(main, "folders.export_refused")
    with session.step("where the links lead stays untouched"):
        with open(plan, "rb") as file:
            assert file.read() == b"el plan\n", "plan.txt was changed"
        assert sorted(os.listdir(docs)) == ["projects"], f"docs holds {os.listdir(docs)}"
        assert os.listdir(os.path.dirname(plan)) == ["plan.txt"], f"projects holds {os.listdir(os.path.dirname(plan))}"
        for name, target in targets.items():
            if name != "ephemeral":
                assert os.listdir(target) == ["mio.txt"], f"{target} holds {os.listdir(target)}"
    with session.step("quit"):
        quit_program(session, main)
