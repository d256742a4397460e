#!/usr/bin/env python3
"""Runs lodrin on the Raspberry Pi's own kind of UART, an ARM PL011 (amba-pl011 driver,
/dev/ttyAMA0), in an arm64 QEMU guest with Debian's arm64 kernel, made by make_guest.sh.
QEMU's PL011 ignores the baud rate, so a receiver that stops is modelled with XOFF, and the
guest holds the port open so that its terminal layer sees the XOFF.
Usage: pl011_test.py WORK_DIR (the directory make_guest.sh filled for aarch64)."""

import sys
import time

import serial_drivers_test as common
from serial_drivers_test import XOFF, XON, check, data, frame, receive

DEVICE = "/dev/ttyAMA0"


def default_line_warns(guest):
    expected = ("lodrin: warning: {0}: output processing will change bytes (onlcr) and echo is on, so what the "
                "device sends back is mixed into the frame; fix with: stty -F {0} raw -echo\n").format(DEVICE)
    status, _, error = guest.run("lodrin /data/small " + DEVICE)
    received = receive(guest.uart, len(frame(data("small"))))
    check("default line on %s warns about onlcr and echo" % DEVICE, status == 0 and error == expected,
          "status %d, %r" % (status, error))
    check("default line on %s still gets the frame" % DEVICE, received == frame(data("small")), repr(received))


def exact_frames(guest):
    guest.run("stty -F %s 115200 raw -echo -ixon" % DEVICE)
    guest.uart.take()
    for name in ("empty", "small", "markers", "random"):
        expected = frame(data(name))
        command = guest.start("lodrin /data/%s %s" % (name, DEVICE))
        received = receive(guest.uart, len(expected), 300)
        status, milliseconds, error = guest.finish(command)
        check("exact frame of %s on %s (%d bytes, %d ms)" % (name, DEVICE, len(expected), milliseconds),
              status == 0 and error == "" and received == expected,
              "status %d, %r, %d bytes received" % (status, error, len(received)))


def stalled(guest, name, stall_seconds):
    """XOFF before lodrin starts, XON after `stall_seconds`."""
    expected = frame(data(name))
    guest.run("stty -F %s 115200 raw -echo ixon" % DEVICE)
    guest.uart.take()
    command = guest.start("exec 5<%s; echo STALL-NOW; sleep 1; lodrin /data/%s %s" % (DEVICE, name, DEVICE))
    guest.wait_for_line("STALL-NOW", 30)
    guest.uart.send(XOFF)
    time.sleep(1 + stall_seconds)
    guest.uart.send(XON)
    status, milliseconds, error = guest.finish(command, 120)
    received = receive(guest.uart, len(expected), 10)
    guest.run("stty -F %s -ixon" % DEVICE)
    what = "a %d s stall, %s (%d bytes, %d ms)" % (stall_seconds, name, len(expected), milliseconds)
    if stall_seconds < 30:
        check(what + ": the whole frame, status 0", status == 0 and error == "" and received == expected,
              "status %d, %r, %d of %d bytes" % (status, error, len(received), len(expected)))
        return
    message = "lodrin: %s: %d bytes of the frame were not sent: the line did not move for 30 s\n" % (
        DEVICE, len(expected) - len(received))
    check(what + ": status 2 with the count of what did not arrive", status == 2 and error == message and
          expected.startswith(received) and len(received) < len(expected),
          "status %d, %r, %d of %d bytes arrived" % (status, error, len(received), len(expected)))


def main():
    started = time.monotonic()
    guest = common.Guest("aarch64")
    print("guest booted in %.1f s" % (time.monotonic() - started), flush=True)
    try:
        default_line_warns(guest)
        exact_frames(guest)
        # 1 MiB is far more than the PL011's transmit buffer: lodrin waits in a write.
        stalled(guest, "random", 20)
        stalled(guest, "short", 35)
        stalled(guest, "random", 35)
    except Exception as error:  # a hang or a dead guest is a failure too, with its reason
        check("the guest ran every scenario", False, repr(error))
    finally:
        guest.stop()
    print("%d failed, in %.0f s" % (len(common.failures), time.monotonic() - started))
    return 1 if common.failures else 0


if __name__ == "__main__":
    sys.exit(main())
