#!/usr/bin/env python3
"""Runs the Windows lodrin.exe under Wine the way a Windows user would: on files (a
non-ASCII name, a hard link, a folder), on a missing COM port, and on COM12, which this
test maps to a raw Linux pseudo-terminal. Wine lets a second program open a COM port
that another holds, which Windows does not, so the busy case cannot be tested here.
Usage: windows_process_test.py LODRIN_EXE (with WINEPREFIX set, its session started)."""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import tty

LODRIN = os.path.abspath(sys.argv[1])
failures = []


def frame(data):
    return b"\xff" + data.replace(b"\xff", b"\xff\xff") + b"\xff\x23"


def check(what, condition, detail=""):
    print(("ok     " if condition else "FAILED ") + what + ("" if condition else ": " + detail), flush=True)
    if not condition:
        failures.append(what)


def lodrin(folder, *arguments):
    done = subprocess.run(["wine", LODRIN, *arguments], cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)
    return done.returncode, done.stderr.decode("utf-8", "replace")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def regular_files(folder):
    data = bytes(random.Random(1).getrandbits(8) for _ in range(300000))
    cases = [("created when missing", False), ("replaced when present", True)]
    for name, exists in cases:
        write(os.path.join(folder, "in.bin"), data)
        device = os.path.join(folder, "out.bin")
        if exists:
            write(device, b"x" * 1000000)
        elif os.path.exists(device):
            os.unlink(device)
        status, error = lodrin(folder, "in.bin", "out.bin")
        check("regular file %s" % name, status == 0 and error == "" and read(device) == frame(data),
              "status %d, %r" % (status, error))


def non_ascii_names(folder):
    data = b"\x41\xff\x42"
    write(os.path.join(folder, "pr\u00fcfung \u00e9t\u00e9.bin"), data)
    status, error = lodrin(folder, "pr\u00fcfung \u00e9t\u00e9.bin", "\u65e5\u672c-\u00df.bin")
    target = os.path.join(folder, "\u65e5\u672c-\u00df.bin")
    check("non-ASCII file names", status == 0 and os.path.exists(target) and read(target) == frame(data),
          "status %d, %r" % (status, error))
    status, error = lodrin(folder, "n\u00f6-such-file.bin", "x.bin")
    check("a missing non-ASCII name is named in UTF-8", status == 2 and error.startswith(
        "lodrin: n\u00f6-such-file.bin: "), repr(error))


def refusals(folder):
    data = b"keep me"
    write(os.path.join(folder, "same.bin"), data)
    os.link(os.path.join(folder, "same.bin"), os.path.join(folder, "linked.bin"))
    for device in ("same.bin", "linked.bin"):
        status, error = lodrin(folder, "same.bin", device)
        check("the same file as %s is refused" % device, status == 2 and error ==
              "lodrin: %s: input file is output file\n" % device and read(os.path.join(folder, "same.bin")) == data,
              "status %d, %r" % (status, error))
    os.mkdir(os.path.join(folder, "folder"))
    for arguments in (("same.bin", "folder"), ("folder", "out2.bin")):
        status, error = lodrin(folder, *arguments)
        check("a folder as %s is refused" % ("device" if arguments[1] == "folder" else "input"),
              status == 2 and error.startswith("lodrin: folder: ") and not os.path.exists(
                  os.path.join(folder, "out2.bin")), "status %d, %r" % (status, error))


def missing_port(folder):
    write(os.path.join(folder, "in.bin"), b"A")
    status, error = lodrin(folder, "in.bin", "COM7")
    lines = error.splitlines()
    check("a missing COM7 fails and creates nothing", status == 2 and len(lines) == 2 and
          lines[0].startswith("lodrin: COM7: ") and lines[1].startswith("lodrin: hint: ") and
          not os.path.exists(os.path.join(folder, "COM7")), "status %d, %r" % (status, error))


def com_port_on_a_pseudo_terminal(folder):
    controller, device = os.openpty()
    # Wine does not make the line raw when it opens the port; a user's mode command would.
    tty.setraw(device)
    link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com12")
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(device), link)
    data = bytes(random.Random(2).getrandbits(8) for _ in range(200000))
    write(os.path.join(folder, "in.bin"), data)
    expected = frame(data)
    received = bytearray()

    def receive():
        while len(received) < len(expected):
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                return
            if not chunk:
                return
            received.extend(chunk)

    reader = threading.Thread(target=receive, daemon=True)
    reader.start()
    status, error = lodrin(folder, "in.bin", "COM12")
    reader.join(10)
    check("COM12 by its bare name receives the exact frame (%d bytes)" % len(expected),
          status == 0 and error == "" and bytes(received) == expected,
          "status %d, %r, %d bytes received" % (status, error, len(received)))
    check("COM12 was not created as a file", not os.path.exists(os.path.join(folder, "COM12")))
    os.unlink(link)
    os.close(device)
    os.close(controller)


def main():
    folder = tempfile.mkdtemp(prefix="lodrin-windows-test-")
    try:
        regular_files(folder)
        non_ascii_names(folder)
        refusals(folder)
        missing_port(folder)
        com_port_on_a_pseudo_terminal(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
