#!/usr/bin/env python3
"""Runs the example bootloaders on emulated boards, with lodrin sending to the board's UART
through a pseudo-terminal: the nRF51 of a BBC micro:bit in QEMU, and the ATmega328P of an
Arduino Uno in simavr (through atmega328p_board). Each frame must get exactly the answer
line it deserves, and a stored image must read back from the board's flash byte for byte.
Usage: boards_test.py nrf51 LODRIN FIRMWARE.elf
       boards_test.py atmega328p LODRIN FIRMWARE.hex BOARD_PROGRAM
Exit status 77 when the emulator is missing."""

import ctypes
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tty
import zlib

BOARD, LODRIN, FIRMWARE = sys.argv[1], sys.argv[2], sys.argv[3]
SCRATCH = tempfile.mkdtemp(prefix="lodrin-boards-")
REPLY_SECONDS = 90
failures = []


def check(what, condition, detail=""):
    print(("ok     " if condition else "FAILED ") + what + ("" if condition else ": " + detail), flush=True)
    if not condition:
        failures.append(what)


def die_with_this_test():
    """The emulator goes when the test goes, however it ends (PR_SET_PDEATHSIG)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def frame(data):
    return b"\xff" + data.replace(b"\xff", b"\xff\xff") + b"\xff\x23"


def frame_answer(data):
    return "FRAME %d %08x" % (len(data), zlib.crc32(data))


class Board:
    """The far end of the board's UART: the pseudo-terminal, held open and raw for the whole
    test, so that no answer is lost between two runs of lodrin."""

    def open_terminal(self, path):
        self.path = path
        self.terminal = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.terminal)
        self.pending = b""

    def write_raw(self, data):
        os.write(self.terminal, data)

    def answers(self, count):
        lines = []
        deadline = time.monotonic() + REPLY_SECONDS
        while len(lines) < count and time.monotonic() < deadline:
            if b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                lines.append(line.decode("ascii", "replace"))
                continue
            ready, _, _ = select.select([self.terminal], [], [], 0.5)
            if ready:
                self.pending += os.read(self.terminal, 4096)
        return lines

    def quiet(self, seconds=0.5):
        """Nothing more than what was expected arrives."""
        time.sleep(seconds)
        ready, _, _ = select.select([self.terminal], [], [], 0)
        return not ready and self.pending == b""


class Nrf51(Board):
    name = "nRF51 (micro:bit)"
    image_start = 0x4000
    capacity = 0x40000 - 0x4000
    large = 100 * 1024

    def start(self):
        if shutil.which("qemu-system-arm") is None:
            print("qemu-system-arm is not installed (bash scripts/install-packages.sh installs it)")
            sys.exit(77)
        qmp_path = os.path.join(SCRATCH, "qmp")
        # Started stopped (-S): QEMU drops what the board sends while nobody holds the
        # terminal, so it runs only once this side has opened it.
        self.process = subprocess.Popen(
            ["qemu-system-arm", "-M", "microbit", "-display", "none", "-monitor", "none", "-kernel", FIRMWARE,
             "-serial", "pty", "-S", "-qmp", "unix:%s,server=on,wait=off" % qmp_path],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=die_with_this_test)
        # QEMU may warn first; the terminal's name comes on a line of its own.
        said = ""
        match = None
        while match is None:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("QEMU gave no terminal: " + said)
            said += line
            match = re.search(r"(/dev/pts/\d+)", line)
        self.open_terminal(match.group(1))
        for _ in range(400):
            try:
                self.qmp = socket.socket(socket.AF_UNIX)
                self.qmp.connect(qmp_path)
                break
            except OSError:
                time.sleep(0.05)
        self.qmp_file = self.qmp.makefile("rw")
        self.qmp_file.readline()
        self.command("qmp_capabilities")
        self.command("cont")

    def command(self, name, **arguments):
        self.qmp_file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.qmp_file.flush()
        while True:
            answer = json.loads(self.qmp_file.readline())
            if "return" in answer or "error" in answer:
                return answer

    def image(self, length):
        path = os.path.join(SCRATCH, "flash")
        # memsave reads what the CPU sees; pmemsave gives zeros for this board's flash.
        self.command("memsave", val=self.image_start, size=length, filename=path)
        with open(path, "rb") as f:
            return f.read()

    def stop(self):
        self.process.kill()
        self.process.wait()


class Atmega328p(Board):
    name = "ATmega328P (Arduino Uno)"
    capacity = 0x7000
    large = 16 * 1024

    def start(self):
        self.dump = os.path.join(SCRATCH, "flash")
        self.process = subprocess.Popen([sys.argv[4], FIRMWARE, self.dump], stdout=subprocess.PIPE,
                                        text=True, preexec_fn=die_with_this_test)
        self.open_terminal(self.process.stdout.readline().strip())

    def image(self, length):
        if os.path.exists(self.dump):
            os.unlink(self.dump)
        self.process.send_signal(signal.SIGUSR1)
        for _ in range(200):
            if os.path.exists(self.dump):
                break
            time.sleep(0.05)
        with open(self.dump, "rb") as f:
            return f.read()[:length]

    def stop(self):
        self.process.kill()
        self.process.wait()


def send(board, data, what):
    """Sends `data` with lodrin as a user would; lodrin itself must succeed quietly."""
    path = os.path.join(SCRATCH, "image.bin")
    with open(path, "wb") as f:
        f.write(data)
    run = subprocess.run([LODRIN, path, board.path], capture_output=True, text=True, timeout=REPLY_SECONDS)
    check(what + ": lodrin ends with status 0 and says nothing", run.returncode == 0 and run.stderr == "",
          "status %d, %r" % (run.returncode, run.stderr))


def expect(board, what, expected):
    got = board.answers(len(expected))
    check(what, got == expected and board.quiet(), "answers %r, expected %r" % (got, expected))


def random_image(size, seed):
    """Random bytes with many FF, beginning with a byte that cannot pair with a marker, so
    that a stray marker before the frame costs only itself."""
    generator = random.Random(seed)
    return b"A" + bytes(0xFF if generator.random() < 0.05 else generator.randrange(256) for _ in range(size - 1))


def run_cases(board):
    for name, data in [("an empty file", b""), ("one byte 41", b"\x41"), ("one byte FF", b"\xff"),
                       ("one byte 23", b"\x23"), ("4 KiB of FF", b"\xff" * 4096)]:
        send(board, data, name)
        expect(board, name + ": " + frame_answer(data), [frame_answer(data)])

    large = random_image(board.large, 1)
    send(board, large, "an image several times the RAM")
    expect(board, "an image of %d bytes is stored" % len(large), [frame_answer(large)])
    stored = board.image(len(large))
    check("the image reads back from flash byte for byte", stored == large,
          "first difference at %s" % next((i for i, (a, b) in enumerate(zip(stored, large)) if a != b), len(stored)))

    too_large = random_image(board.capacity + 1, 2)
    send(board, too_large, "an image one byte larger than the image area")
    expect(board, "an image too large gets OVERFLOW with its length", ["OVERFLOW %d" % len(too_large)])
    small = random_image(300, 3)
    send(board, small, "the frame after an overflow")
    expect(board, "the frame after an overflow is stored", [frame_answer(small)])

    board.write_raw(b"\x00\r\nboot\x00")
    send(board, small, "noise without a marker, then a frame")
    expect(board, "noise without a marker costs nothing", [frame_answer(small)])
    board.write_raw(b"\x00\xff\x7e")
    send(board, small, "noise holding a marker, then a frame")
    expect(board, "noise holding a marker is a framing error, and the frame after it is stored",
           ["FRAMING_ERROR 1", frame_answer(small)])
    board.write_raw(b"\xff")
    send(board, small, "one stray marker, then a frame")
    expect(board, "a stray marker is a framing error, and the frame after it is stored",
           ["FRAMING_ERROR 0", frame_answer(small)])

    # One FF of a stuffed pair lost on the line: the frame breaks there, the rest of it looks
    # like a frame of its own (the frame carries no check), and the next two are whole.
    data = b"head\xfftail" + random_image(2000, 4)
    encoded = frame(data)
    broken = encoded[:6] + encoded[7:]
    board.write_raw(broken)
    send(board, data, "a broken frame, then the same file")
    send(board, data, "the same file again")
    expect(board, "a broken frame, then the same file twice: both stored",
           ["FRAMING_ERROR 4", frame_answer(data[5:]), frame_answer(data), frame_answer(data)])

    if board.capacity < 65536:
        longer = random_image(70000, 5)
        send(board, longer, "a frame longer than 65535 bytes")
        expect(board, "a frame longer than 65535 bytes is an OVERFLOW with its whole length", ["OVERFLOW 70000"])


def main():
    board = Nrf51() if BOARD == "nrf51" else Atmega328p()
    print("board: " + board.name, flush=True)
    try:
        board.start()
        run_cases(board)
    finally:
        board.stop()
        shutil.rmtree(SCRATCH, ignore_errors=True)
    if failures:
        print("%d check(s) failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
