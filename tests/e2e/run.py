#!/usr/bin/env python3
"""Runs one end-to-end case: tests/e2e/case_<name>.py, whose run(session) drives the
program: the test build (--binary), or with PRODUCT = True in the case the product as it
ships (--product). A case module may set TRAY_HOST = True (a tray host is started) and
TOOLS (extra programs it needs) and NEEDS_ROOT = True (it mounts file-system images). Exit status: 0 passed, 1 failed, 77 skipped (a tool is
missing; under CI=true that fails instead)."""

import argparse
import importlib.util
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def load_case(name):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), f"case_{name}.py")
    spec = importlib.util.spec_from_file_location(f"case_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the test build (korvenhale-e2e)")
    parser.add_argument("--product", help="the product build (korvenhale), for the cases with PRODUCT = True")
    parser.add_argument("--artifacts", required=True, help="folder for screenshots and logs")
    parser.add_argument("case")
    args = parser.parse_args()

    case = load_case(args.case)
    binary = args.binary
    if getattr(case, "PRODUCT", False):
        if not args.product:
            print(f"FAILED: case {args.case} starts the product build: give it with --product")
            return 1
        binary = args.product
    missing = harness.missing_tools(getattr(case, "TOOLS", ()) + (("trayer",) if getattr(case, "TRAY_HOST", False) else ()))
    if missing:
        return harness.cannot_run(f"missing tools: {', '.join(missing)} (not found in PATH)")
    if getattr(case, "NEEDS_ROOT", False) and os.geteuid() != 0:
        return harness.cannot_run(f"case {args.case} mounts file-system images on loop devices, which needs root")
    artifacts = os.path.join(args.artifacts, args.case)
    session = None
    try:
        with harness.Session(binary, artifacts, tray_host=getattr(case, "TRAY_HOST", False),
                             builds={"test": args.binary, "product": args.product}) as session:
            case.run(session)
            if session.program is not None and session.program.poll() is not None and not getattr(case, "ENDS_PROGRAM", False):
                raise harness.StepFailed("after the case", f"the program ended with status {session.program.returncode}")
    except harness.StepFailed as failure:
        print(f"E2E FAILED at step: {failure.step}\n  {failure.detail}")
        print(f"artifacts: {artifacts}")
        stderr = os.path.join(artifacts, "program.stderr")
        if os.path.exists(stderr):
            with open(stderr, errors="replace") as text:
                print("---- program stderr ----")
                print(text.read()[-20000:])
        return 1
    print(f"passed; artifacts in {artifacts}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
