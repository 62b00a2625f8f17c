#!/usr/bin/env python3
"""The layer check against small trees: each case writes a few files next to
the project's own cmake/Targets.cmake (or a changed copy) and expects the
check to pass or to fail."""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir))
CHECK = os.path.join(ROOT, "scripts", "check-layers.py")

BASE = {
    "Engine/Linux/FileIO/Low.h": "#pragma once\n",
    "Engine/API/Control.h": '#pragma once\n#include "Engine/Linux/FileIO/Low.h"\n',
    "Library/RTMP/Rtmp.h": '#pragma once\n#include "Engine/API/Control.h"\n',
    "Library/RTSP/Rtsp.h": "#pragma once\n",
    "Engine/StreamIO/CStreamIO.h": '#pragma once\n#include "Library/RTMP/Rtmp.h"\n',
    "Engine/MediaOpener/CMediaOpener.h": '#pragma once\n#include "Engine/StreamIO/CStreamIO.h"\n',
    "Engine/Server/CServer.h": '#pragma once\n#include "Engine/MediaOpener/CMediaOpener.h"\n',
    "Engine/Server/Server.cpp": '#include "Library/RTMP/Rtmp.h"\n#include "Library/RTSP/Rtsp.h"\n'
                                '#include "Engine/Server/CServer.h"\n',
    "tests/Engine/API/ControlTest.cpp": '#include "Engine/API/Control.h"\n#include <vector>\n',
}

CASES = [
    # (name, extra files, replacements in Targets.cmake, expected exit status)
    ("a tree that keeps its layers", {}, None, 0),
    ("the engine includes a control header",
     {"Engine/Linux/FileIO/Up.cpp": '#include "Engine/API/Control.h"\n'}, None, 1),
    ("an engine test includes a control header",
     {"tests/Engine/Linux/FileIO/UpTest.cpp": '#include "Engine/API/Control.h"\n'}, None, 1),
    ("a header found next to the including file",
     {"Engine/Linux/FileIO/Near.cpp": '#include "../../API/Control.h"\n'}, None, 1),
    ("a protocol includes another it does not link",
     {"Library/RTMP/Side.cpp": '#include "Library/RTSP/Rtsp.h"\n'}, None, 1),
    ("a test folder without a target", {"tests/Elsewhere/X.cpp": "\n"}, None, 1),
    ("the engine links control",
     {}, [("tavo_library(engine     DEPS pal", "tavo_library(engine     DEPS pal control")], 1),
    ("stream I/O includes the server's header",
     {"Engine/StreamIO/CSink.h": '#pragma once\n#include "Engine/Server/CServer.h"\n'}, None, 1),
    ("an opener includes the server's header",
     {"Engine/Vod/CVod.cpp": '#include "Engine/Server/CServer.h"\n'}, None, 1),
    ("stream I/O includes an opener header",
     {"Engine/MuxDemux/CMux.cpp": '#include "Engine/MediaOpener/CMediaOpener.h"\n'}, None, 1),
    ("a stream I/O test includes the server's header",
     {"tests/Engine/StreamIO/SinkTest.cpp": '#include "Engine/Server/CServer.h"\n'}, None, 1),
    ("stream I/O links the server",
     {}, [("tavo_library(streamio   DEPS control", "tavo_library(streamio   DEPS control server")], 1),
    ("two protocols link each other",
     {}, [("tavo_library(rtmp       DEPS control", "tavo_library(rtmp       DEPS control rtsp"),
          ("tavo_library(rtsp       DEPS control", "tavo_library(rtsp       DEPS control rtmp")], 1),
]


def run_case(extra, replacements):
    root = tempfile.mkdtemp(prefix="layers-")
    try:
        os.makedirs(os.path.join(root, "cmake"))
        with open(os.path.join(ROOT, "cmake", "Targets.cmake")) as f:
            targets = f.read()
        for old, new in replacements or []:
            if old not in targets:
                raise SystemExit("Targets.cmake has no %r" % old)
            targets = targets.replace(old, new, 1)
        with open(os.path.join(root, "cmake", "Targets.cmake"), "w") as f:
            f.write(targets)
        for path, text in list(BASE.items()) + list(extra.items()):
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, CHECK, root], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(root)


def main():
    failed = 0
    for name, extra, replacements, expected in CASES:
        status = run_case(extra, replacements)
        if status != expected:
            print("FAILED: %s: exit %d, expected %d" % (name, status, expected))
            failed += 1
    print("%d of %d cases passed" % (len(CASES) - failed, len(CASES)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
