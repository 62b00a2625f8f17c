#!/usr/bin/env python3
"""Test discovery against small fake test programs: ctest lists a program
that answers, one whose listing fails and one whose listing hangs past its
time-out. The run must go on: the good program's tests run and pass, and
each program that could not be listed is one failing test named after it
that says why. A program of another machine lists and runs under its
emulator (here a shell runs a script that is not executable).

usage: test_discovery_test.py <cmake> <ctest>"""
import os
import stat
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
SCRIPT = os.path.join(ROOT, "cmake", "TavoListTests.cmake")

PROGRAMS = {
    # Lists two tests; runs the one its filter names.
    "good": """#!/bin/sh
case "$1" in
  --gtest_list_tests) printf 'Running main() from gtest_main.cc\\nSuite.\\n  Passes\\n  AlsoPasses\\n' ;;
  --gtest_filter=Suite.*) echo "ran $1" ;;
  *) exit 1 ;;
esac
""",
    "broken": """#!/bin/sh
echo "cannot start: no such library" >&2
exit 3
""",
    "hangs": """#!/bin/sh
[ "$1" = --gtest_list_tests ] && exec sleep 60
exit 0
""",
}


EMULATED = """case "$1" in
  --gtest_list_tests) printf 'Emulated.\\n  Runs\\n' ;;
  --gtest_filter=Emulated.Runs) echo "ran $1" ;;
  *) exit 1 ;;
esac
"""


def write_program(folder, name, text, executable=True):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    if executable:
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def include_file(folder, cmake, name, exe, timeout, emulator=""):
    path = os.path.join(folder, name + "_include.cmake")
    with open(path, "w") as f:
        f.write(f"""set(TAVO_LIST_EXE [==[{exe}]==])
set(TAVO_LIST_EMULATOR [==[{emulator}]==])
set(TAVO_LIST_NAME [==[{name}]==])
set(TAVO_LIST_FILTER [==[]==])
set(TAVO_LIST_TIMEOUT {timeout})
set(TAVO_LIST_WORKDIR [==[{folder}]==])
set(TAVO_LIST_CTEST_FILE [==[{folder}/{name}_tests.cmake]==])
set(TAVO_LIST_CMAKE [==[{cmake}]==])
set(TAVO_LIST_SCRIPT [==[{SCRIPT}]==])
set(TAVO_LIST_PROPERTIES [===[ [==[LABELS]==] [==[unit]==]]===])
include([==[{SCRIPT}]==])
""")
    return path


def main():
    cmake, ctest = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="tavo_discovery_") as folder:
        includes = []
        for name, text in PROGRAMS.items():
            exe = write_program(folder, name, text)
            includes.append(include_file(folder, cmake, name, exe, 2))
        exe = write_program(folder, "emulated", EMULATED, executable=False)
        includes.append(include_file(folder, cmake, "emulated", exe, 30, "/bin/sh"))
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            for path in includes:
                f.write(f"include([==[{path}]==])\n")
        run = subprocess.run([ctest, "--test-dir", folder, "--output-on-failure", "--timeout", "120"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        out = run.stdout
        expected = [
            ("the good program's tests pass", "Suite.Passes ....", "Passed"),
            ("the good program's second test passes", "Suite.AlsoPasses ...", "Passed"),
            ("the broken program fails in one test", "broken_listing ...", "Failed"),
            ("the hanging program fails in one test", "hangs_listing ...", "Failed"),
            ("the emulated program's test passes", "Emulated.Runs ...", "Passed"),
        ]
        for what, test, result in expected:
            line = next((l for l in out.splitlines() if test in l), "")
            if result not in line:
                failures.append(f"{what}: no line '{test} ... {result}'")
        for what, text in [
            ("the broken program's reason is printed", "cannot start: no such library"),
            ("the time-out is printed", "Process terminated due to timeout"),
            ("5 tests ran", "out of 5"),
        ]:
            if text not in out:
                failures.append(f"{what}: '{text}' not in the output")
        if run.returncode == 0:
            failures.append("ctest answered success")
        if failures or os.environ.get("TAVO_DISCOVERY_VERBOSE"):
            print(out)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
