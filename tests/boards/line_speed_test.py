#!/usr/bin/env python3
"""The example bootloaders keep up with their chip's real flash at full line speed, on a line
with no flow control, and the timed models show it: run with the method each bootloader uses
and without it, the first stores the image and the second loses bytes (OVERRUN). Prints the
line's use: file bytes a second against the line's bytes a second, from the first byte sent
to the answer.
Usage: line_speed_test.py nrf51 LODRIN LODRIN_PROOF MODEL
       line_speed_test.py atmega328p LODRIN LODRIN_PROOF BOARD_PROGRAM BOOTLOADER.hex
                                     WRITES_AT_ONCE_BOOTLOADER.hex APPLICATION.img
Exit status 77 when the board program cannot run."""

import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty
import zlib

BOARD, LODRIN, PROOF_PROGRAM = sys.argv[1:4]
SCRATCH = tempfile.mkdtemp(prefix="lodrin-line-speed-")
GOAL_PERCENT = 90.0
BLANK_GOAL_PERCENT = 90.0
# Erasing 100 pages of 22.3 ms, with the line quiet, costs the line 2.2 s of its 9.
RECORDED_GOAL_PERCENT = 75.0
ANSWER = re.compile(r"(FRAME \d+ [0-9a-f]{8} [A-Z_]+|OVERFLOW \d+|FRAMING_ERROR \d+|OVERRUN \d+)$")
failures = []


def check(what, condition, detail=""):
    print(("ok     " if condition else "FAILED ") + what + ("" if condition else ": " + detail), flush=True)
    if not condition:
        failures.append(what)


def proven_image(code, size, seed):
    """`code`, then random bytes (never run), with the mark and the proof lodrin-proof adds:
    `size` in all, with the proof (and the mark, where `code` has none)."""
    padded = os.path.join(SCRATCH, "padded.bin")
    image = os.path.join(SCRATCH, "image-%d.img" % size)
    generator = random.Random(seed)
    with open(padded, "wb") as f:
        f.write(code + bytes(generator.randrange(256) for _ in range(size - 12 - len(code))))
    subprocess.run([PROOF_PROGRAM, padded, image], check=True)
    with open(image, "rb") as f:
        return image, f.read()


def stored_answer(image):
    """The answer to an image lodrin-proof made: the board stores what follows its mark."""
    kept = image[8:]
    return "FRAME %d %08x STARTING" % (len(kept), zlib.crc32(kept))


def line_use(file_bytes, seconds, bytes_per_second):
    return 100.0 * file_bytes / seconds / bytes_per_second


def nrf51():
    """The reference manual's reading: the CPU halts while the NVMC erases or writes. A page's
    erase (22.3 ms) then loses some 250 bytes of a line that does not wait, so pages are
    written only blank: onto blank flash at once, over a recorded image after an erase request
    whose answer the sender waits for, as lodrin-flash does."""
    model = sys.argv[4]
    path, image = proven_image(b"", 100 * 1024, 1)
    frame = os.path.join(SCRATCH, "frame.bin")
    subprocess.run([LODRIN, path, frame], check=True)
    mark = os.path.join(SCRATCH, "mark")
    with open(mark, "wb") as f:
        f.write(image[:8])  # the new-image mark alone: the erase request
    erase = os.path.join(SCRATCH, "erase.bin")
    subprocess.run([LODRIN, mark, erase], check=True)
    stored = stored_answer(image)
    for what, arguments, expected, goal in (
            ("onto blank flash, plain lodrin", [frame], [stored], BLANK_GOAL_PERCENT),
            ("onto blank flash, lodrin-flash's erase request first", [erase, frame], ["ERASED 0", stored],
             BLANK_GOAL_PERCENT),
            ("over a recorded image, the erase request first", ["--recorded", erase, frame],
             ["ERASED 102400", stored], RECORDED_GOAL_PERCENT),
            ("without the method: over a recorded image, no erase request", ["--recorded", frame], ["OVERRUN"], None),
            ("without the method: onto blank flash, each page erased before it is written",
             ["--erase-every-page", frame], ["OVERRUN"], None)):
        run = subprocess.run([model] + arguments, capture_output=True, text=True, timeout=60)
        print(run.stdout, end="")
        answers = re.findall(r"^ANSWER (.*)$", run.stdout, re.M)
        use = re.search(r"^USE (\d+) ([\d.]+) ([\d.]+)$", run.stdout, re.M)
        if goal is None:
            check("nRF51 model, halting CPU, %s: the UART overruns" % what,
                  len(answers) == 1 and answers[0].startswith("OVERRUN "), "answered %r" % answers)
            continue
        check("nRF51 model, halting CPU, 100 KiB at 115200 baud %s: no byte lost, stored and started" % what,
              answers == expected, "answered %r, expected %r" % (answers, expected))
        percent = float(use.group(3)) if use else 0.0
        check("nRF51 model, %s: the line's use is at least %.0f%% (%.1f%%)" % (what, goal, percent), percent >= goal)


class Uno:
    """The simavr board program, with the chip's flash and USART timing, on a pseudo-terminal."""

    def __init__(self, program, firmware):
        self.process = subprocess.Popen([program, firmware, os.path.join(SCRATCH, "flash")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.path = self.process.stdout.readline().strip()
        self.terminal = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.terminal)
        self.pending = b""
        self.wait_until_listening()

    def wait_until_listening(self):
        self.command("listening")
        line = None
        while line != "LISTENING":
            line = self.process.stdout.readline()
            if line == "":
                raise RuntimeError("the board program ended")
            line = line.strip()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def timing(self):
        self.command("timing")
        _, count, cycles = self.process.stdout.readline().split()
        return int(count), int(cycles)

    def answer(self, seconds=60):
        """The first answer of the bootloader's; the application's own lines pass, and the one
        a reset cut short runs into the answer."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                found = ANSWER.search(line.decode("ascii", "replace"))
                if found:
                    return found.group(0)
            ready, _, _ = select.select([self.terminal], [], [], 0.5)
            if ready:
                self.pending += os.read(self.terminal, 4096)
        return ""

    def stop(self):
        self.process.kill()
        self.process.wait()
        os.close(self.terminal)


def send(uno, path):
    run = subprocess.run([LODRIN, path, uno.path], capture_output=True, text=True, timeout=60)
    return run.returncode == 0 and run.stderr == ""


def atmega328p():
    program, firmware, writes_at_once, application = sys.argv[4:8]
    if subprocess.run([program], capture_output=True).returncode == 127:
        sys.exit(77)
    with open(application, "rb") as f:
        code = f.read()[:-12]
    rate = 16000000 / (8 * 17) / 10  # 117,647 baud, 10 bits a byte
    # 16 KiB, and the largest image, whose last 1,920 bytes lie from 0x7000 on, where a page's
    # erase or write stops the CPU for 4.5 ms.
    images = [proven_image(code, size, 2) for size in (16 * 1024, 0x7000 + 15 * 128)]
    for method, hex_file in (("pages from 0x7000 held", firmware), ("pages written as they come", writes_at_once)):
        uno = Uno(program, hex_file)
        try:
            answers = []
            for (path, image), attempt in [(images[0], "16 KiB onto blank flash"),
                                           (images[0], "16 KiB over the recorded image, after a reset"),
                                           (images[1], "the largest image over a recorded one, after a reset")]:
                if "after a reset" in attempt:
                    # What the line carries before the bootloader turns its receiver on, the
                    # chip never hears: the frame goes once it listens, inside its window.
                    uno.command("reset")
                    uno.wait_until_listening()
                sent = send(uno, path)
                answers.append(uno.answer())
                count, cycles = uno.timing()
                seconds = cycles / 16000000
                percent = line_use(len(image), seconds, rate)
                print("%s, %s: %r, %d bytes on the line in %.3f s: %.1f%% of the line" %
                      (method, attempt, answers[-1], count, seconds, percent), flush=True)
                if hex_file == firmware:
                    expected = stored_answer(image)
                    check("Uno, %s: lodrin succeeds, the image is stored and started" % attempt,
                          sent and answers[-1] == expected, "answered %r, expected %r" % (answers[-1], expected))
                    check("Uno, %s: the line's use is at least %.0f%% (%.1f%%)" % (attempt, GOAL_PERCENT, percent),
                          percent >= GOAL_PERCENT)
            if hex_file == writes_at_once:
                check("Uno writing the pages from 0x7000 on as they come: the largest image overruns the USART",
                      answers[-1].startswith("OVERRUN "), "answered %r" % answers)
        finally:
            uno.stop()


def main():
    try:
        nrf51() if BOARD == "nrf51" else atmega328p()
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    if failures:
        print("%d check(s) failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
