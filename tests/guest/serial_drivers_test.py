#!/usr/bin/env python3
"""Runs lodrin on the kernel's real serial drivers, which pseudo-terminals do not have: a
16550 UART (8250 driver, /dev/ttyS1) and a USB FTDI adapter (ftdi_sio, /dev/ttyUSB0), in a
QEMU guest made by make_guest.sh. The host side of each port is a socket that this script
reads. Usage: serial_drivers_test.py WORK_DIR (the directory make_guest.sh filled)."""

import base64
import json
import os
import socket
import subprocess
import sys
import threading
import time

WORK = os.path.abspath(sys.argv[1])
XOFF, XON = b"\x13", b"\x11"
UNPLUG_HINT = "lodrin: hint: the adapter may have been unplugged\n"
# The adapter's node appears once the USB bus has found it, after boot and after a re-plug.
WAIT_FOR_PORT = "for i in $(seq 100); do [ -e {0} ] && break; sleep 0.1; done"
failures = []


def frame(data):
    return b"\xff" + data.replace(b"\xff", b"\xff\xff") + b"\xff\x23"


def data(name):
    with open(os.path.join(WORK, "data", name), "rb") as f:
        return f.read()


def check(what, condition, detail=""):
    print(("ok     " if condition else "FAILED ") + what + ("" if condition else ": " + detail), flush=True)
    if not condition:
        failures.append(what)


class Port:
    """The host end of one guest port: a socket that is always read, so that the guest
    never stalls on it (an unread usb-serial socket freezes the whole guest)."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.received = bytearray()
        self.connect()

    def connect(self):
        for _ in range(200):
            try:
                self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.socket.connect(self.path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("cannot connect to " + self.path)
        threading.Thread(target=self.read_forever, args=(self.socket,), daemon=True).start()

    def read_forever(self, connection):
        while True:
            try:
                chunk = connection.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.received += chunk

    def take(self):
        with self.lock:
            taken = bytes(self.received)
            self.received.clear()
        return taken

    def count(self):
        with self.lock:
            return len(self.received)

    def send(self, data_to_send):
        self.socket.sendall(data_to_send)

    def close(self):
        self.socket.shutdown(socket.SHUT_RDWR)
        self.socket.close()


class Guest:
    def __init__(self):
        for name in ("uart.sock", "usb.sock", "qmp.sock"):
            if os.path.exists(os.path.join(WORK, name)):
                os.unlink(os.path.join(WORK, name))
        # KVM on these machines cannot boot Debian's kernel, so QEMU emulates the processor.
        command = [
            "qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1", "-display", "none",
            "-monitor", "none", "-no-reboot", "-kernel", os.path.join(WORK, "vmlinuz"),
            "-initrd", os.path.join(WORK, "initrd.cpio"),
            "-append", "console=ttyS0 quiet loglevel=1 panic=-1",
            "-serial", "stdio",
            "-chardev", "socket,id=uart,path=%s/uart.sock,server=on,wait=off" % WORK, "-serial", "chardev:uart",
            "-chardev", "socket,id=usb,path=%s/usb.sock,server=on,wait=off" % WORK,
            "-device", "qemu-xhci,id=xhci",
            "-device", "usb-serial,id=adapter,chardev=usb,bus=xhci.0",
            "-qmp", "unix:%s/qmp.sock,server=on,wait=off" % WORK,
        ]
        self.qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lines = []
        self.lines_changed = threading.Condition()
        threading.Thread(target=self.read_console, daemon=True).start()
        self.uart = Port(os.path.join(WORK, "uart.sock"))
        self.usb = Port(os.path.join(WORK, "usb.sock"))
        self.events = []  # QMP events that arrived while waiting for an answer
        self.qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(200):
            try:
                self.qmp.connect(os.path.join(WORK, "qmp.sock"))
                break
            except OSError:
                time.sleep(0.05)
        self.qmp_file = self.qmp.makefile("rw")
        self.qmp_file.readline()  # the greeting
        self.monitor("qmp_capabilities")
        self.wait_for_line("GUEST READY", 120)
        self.next_id = 0

    def read_console(self):
        for raw in self.qemu.stdout:
            line = raw.decode("utf-8", "replace").strip()
            with self.lines_changed:
                self.lines.append(line)
                self.lines_changed.notify_all()

    def wait_for_line(self, prefix, timeout):
        deadline = time.monotonic() + timeout
        with self.lines_changed:
            while True:
                for index, line in enumerate(self.lines):
                    if line.startswith(prefix):
                        del self.lines[: index + 1]
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.qemu.poll() is not None:
                    raise RuntimeError("the guest never said " + prefix)
                self.lines_changed.wait(left)

    def monitor(self, command, **arguments):
        self.qmp_file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.qmp_file.flush()
        while True:
            answer = json.loads(self.qmp_file.readline())
            if "return" in answer or "error" in answer:
                return answer
            self.events.append(answer)

    def wait_for_event(self, name, timeout):
        deadline = time.monotonic() + timeout
        self.qmp.settimeout(timeout)
        for event in self.events:
            if event.get("event") == name:
                self.events.remove(event)
                return
        while time.monotonic() < deadline:
            event = json.loads(self.qmp_file.readline())
            if event.get("event") == name:
                return
        raise RuntimeError("no QMP event " + name)

    def start(self, command):
        """Sends one shell command to the guest; finish() waits for its outcome."""
        self.next_id += 1
        self.qemu.stdin.write(("%d %s\n" % (self.next_id, command)).encode())
        self.qemu.stdin.flush()
        return self.next_id

    def finish(self, command_id, timeout=300):
        fields = self.wait_for_line("RESULT %d " % command_id, timeout).split(" ", 4)
        standard_error = base64.b64decode(fields[4]).decode("utf-8", "replace") if len(fields) > 4 else ""
        return int(fields[2]), int(fields[3]), standard_error

    def run(self, command, timeout=300):
        return self.finish(self.start(command), timeout)

    def stop(self):
        try:
            self.qemu.stdin.write(b"quit x\n")
            self.qemu.stdin.flush()
            self.qemu.wait(30)
        except Exception:
            self.qemu.kill()


def wait_for_bytes(port, wanted, timeout):
    deadline = time.monotonic() + timeout
    while port.count() < wanted and time.monotonic() < deadline:
        time.sleep(0.01)


def receive(port, wanted, timeout=60):
    wait_for_bytes(port, wanted, timeout)
    time.sleep(0.2)  # anything beyond the frame would arrive now
    return port.take()


def default_lines_warn(guest):
    expected = ("lodrin: warning: {0}: output processing will change bytes (onlcr) and echo is on, so what the "
                "device sends back is mixed into the frame; fix with: stty -F {0} raw -echo\n")
    for port, device in ((guest.uart, "/dev/ttyS1"), (guest.usb, "/dev/ttyUSB0")):
        status, _, error = guest.run(WAIT_FOR_PORT.format(device) + "; lodrin /data/small " + device)
        received = receive(port, len(frame(data("small"))))
        check("default line on %s warns about onlcr and echo" % device,
              status == 0 and error == expected.format(device), "status %d, %r" % (status, error))
        check("default line on %s still gets the frame" % device, received == frame(data("small")), repr(received))


def echo_is_named_and_raw_echo_fixes_it(guest):
    device = "/dev/ttyUSB0"
    # stty raw alone leaves echo as it was, on for a freshly plugged adapter.
    status, _, error = guest.run("stty -F %s 115200 raw echo; lodrin /data/small %s" % (device, device))
    guest.usb.take()
    check("raw with echo on is named", "echo is on" in error and "raw -echo" in error, repr(error))
    command = guest.start("stty -F %s raw -echo; lodrin /data/random %s" % (device, device))
    wait_for_bytes(guest.usb, 4096, 60)
    guest.usb.send(b"OK\x06\r\n")
    status, _, error = guest.finish(command)
    received = receive(guest.usb, len(frame(data("random"))))
    check("raw -echo: the answer stays out of the frame", status == 0 and error == "" and
          received == frame(data("random")), "status %d, %r, %d bytes" % (status, error, len(received)))


def exact_frames(guest):
    guest.run("stty -F /dev/ttyS1 115200 raw -echo -ixon; stty -F /dev/ttyUSB0 115200 raw -echo")
    guest.uart.take()
    guest.usb.take()
    for port, device in ((guest.uart, "/dev/ttyS1"), (guest.usb, "/dev/ttyUSB0")):
        for name in ("empty", "small", "markers", "random"):
            expected = frame(data(name))
            command = guest.start("lodrin /data/%s %s" % (name, device))
            received = receive(port, len(expected), 300)
            status, milliseconds, error = guest.finish(command)
            check("exact frame of %s on %s (%d bytes, %d ms)" % (name, device, len(expected), milliseconds),
                  status == 0 and error == "" and received == expected,
                  "status %d, %r, %d bytes received" % (status, error, len(received)))


def stalled_uart(guest, stall_seconds):
    """The receiver sends XOFF before lodrin starts and XON after `stall_seconds`. A
    process holding the port receives the XOFF, then leaves lodrin as its last user, so
    that its close is what would drop the unsent bytes."""
    device = "/dev/ttyS1"
    expected = frame(data("short"))
    guest.run("stty -F %s 115200 raw -echo ixon" % device)
    guest.uart.take()
    command = guest.start("(sleep 3 <%s) & sleep 0.5; echo STALL-NOW; sleep 1; lodrin /data/short %s" %
                          (device, device))
    guest.wait_for_line("STALL-NOW", 30)
    guest.uart.send(XOFF)
    time.sleep(1 + stall_seconds)
    guest.uart.send(XON)
    status, milliseconds, error = guest.finish(command, 120)
    received = receive(guest.uart, len(expected), 5)
    guest.run("stty -F %s -ixon" % device)
    if stall_seconds < 30:
        check("a %d s stall delays the frame (%d ms)" % (stall_seconds, milliseconds),
              status == 0 and error == "" and received == expected,
              "status %d, %r, %d of %d bytes" % (status, error, len(received), len(expected)))
    else:
        message = "lodrin: %s: %d bytes of the frame were not sent: the line did not move for 30 s\n" % (
            device, len(expected))
        check("a %d s stall fails with the count of bytes not sent (%d ms)" % (stall_seconds, milliseconds),
              status == 2 and error == message, "status %d, %r" % (status, error))
        check("a failed stall never reports a short frame as sent", received != expected and status != 0,
              "%d bytes" % len(received))


def unplugs(guest, times, by_socket):
    device = "/dev/ttyUSB0"
    how = "closing the socket" if by_socket else "device_del"
    errors_seen = {}
    for attempt in range(times):
        guest.run(WAIT_FOR_PORT.format(device) + "; stty -F %s 115200 raw -echo" % device)
        guest.usb.take()
        command = guest.start("lodrin /data/random " + device)
        wait_for_bytes(guest.usb, 8192 + attempt * 4096, 60)
        unplugged_at = time.monotonic()
        if by_socket:
            guest.usb.close()
        else:
            guest.monitor("device_del", id="adapter")
        status, _, error = guest.finish(command, 120)
        seconds = time.monotonic() - unplugged_at
        reason = error.split("\n")[0].split(": ")[-1]
        errors_seen[reason] = errors_seen.get(reason, 0) + 1
        ok = status == 2 and error.endswith(UNPLUG_HINT) and reason in ("Input/output error", "No such device")
        check("unplug %d by %s: status 2 and the hint, %.1f s after the unplug" % (attempt + 1, how, seconds),
              ok and seconds < 5, "status %d, %r" % (status, error))
        if by_socket:
            guest.usb = Port(os.path.join(WORK, "usb.sock"))
        else:
            guest.wait_for_event("DEVICE_DELETED", 30)
            guest.monitor("device_add", driver="usb-serial", id="adapter", chardev="usb", bus="xhci.0")
    print("       errors seen after an unplug by %s: %s" % (how, errors_seen), flush=True)


def port_without_hardware(guest):
    status, _, error = guest.run("lodrin /data/small /dev/ttyS2")
    check("a port with no chip blames no adapter", status == 2 and error ==
          "lodrin: /dev/ttyS2: Input/output error\nlodrin: hint: no hardware answers at this port; is it the right "
          "one?\n", "status %d, %r" % (status, error))


def main():
    started = time.monotonic()
    guest = Guest()
    print("guest booted in %.1f s" % (time.monotonic() - started), flush=True)
    try:
        default_lines_warn(guest)
        port_without_hardware(guest)
        exact_frames(guest)
        echo_is_named_and_raw_echo_fixes_it(guest)
        stalled_uart(guest, 20)
        stalled_uart(guest, 35)
        unplugs(guest, 6, by_socket=False)
        unplugs(guest, 2, by_socket=True)
    except Exception as error:  # a hang or a dead guest is a failure too, with its reason
        check("the guest ran every scenario", False, repr(error))
    finally:
        guest.stop()
    print("%d failed, in %.0f s" % (len(failures), time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
