#!/usr/bin/env python3
"""Measures lodrin as a user runs it and prints the results as a Markdown table.

Called by bench/run.sh after the Release build. Machines here are noisy, so every
comparison alternates the programs run by run and reports the median of the ratios.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

MIB = 1024 * 1024


def timed(argv, output, stdout_to_output=False):
    """Seconds for one run with a fresh output file, as each comparison needs."""
    if os.path.exists(output):
        os.unlink(output)
    with open(output, "wb") if stdout_to_output else open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        subprocess.run(argv, stdout=sink, check=True)
        return time.perf_counter() - start


def peak_memory_kib(argv):
    """Peak resident memory of argv, in KiB. Measured by /usr/bin/time rather than from this
    process, because Linux carries a parent's peak across fork and exec, and this one holds
    hundreds of MiB of input."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, check=True)
        return int(report.read().split()[-1])


def scratch_directory(space_needed):
    """A tmpfs directory when there is one with room, so the disk does not set the pace."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK) and shutil.disk_usage(shm).free > space_needed:
        return tempfile.mkdtemp(prefix="lodrin-bench-", dir=shm)
    return tempfile.mkdtemp(prefix="lodrin-bench-")


def make_inputs(directory, size):
    random_bytes = os.urandom(size)
    inputs = {
        "random bytes": random_bytes,
        "all 0xFF": b"\xff" * size,
        "no 0xFF": random_bytes.translate(bytes(range(255)) + b"\xfe"),
    }
    paths = {}
    for name, data in inputs.items():
        path = os.path.join(directory, name.replace(" ", "-"))
        with open(path, "wb") as out:
            out.write(data)
        paths[name] = path
    return paths


def compare_with_copies(lodrin, path, output, rounds):
    """Median seconds and median ratios over `rounds` of lodrin, dd and cat. The order
    reverses every round, because whichever program runs first in a round is measurably
    slower here, whatever it is."""
    commands = {
        "lodrin": lambda: timed([lodrin, path, output], output),
        "dd": lambda: timed(["dd", f"if={path}", f"of={output}", "bs=128K", "status=none"], output),
        "cat": lambda: timed(["cat", path], output, stdout_to_output=True),
    }
    runs = {name: [] for name in commands}
    for round_number in range(rounds):
        order = list(commands) if round_number % 2 == 0 else list(reversed(commands))
        for name in order:
            runs[name].append(commands[name]())
    ratio_dd = statistics.median(a / b for a, b in zip(runs["lodrin"], runs["dd"]))
    ratio_cat = statistics.median(a / b for a, b in zip(runs["lodrin"], runs["cat"]))
    return {name: statistics.median(times) for name, times in runs.items()}, ratio_dd, ratio_cat


def reference_ratio(argv, path, output, rounds):
    """Median ratio of a reference program's time to dd's, alternating the two."""
    ratios = []
    for round_number in range(rounds):
        copy_first = round_number % 2 == 1
        copy = timed(["dd", f"if={path}", f"of={output}", "bs=128K", "status=none"], output) if copy_first else None
        reference = timed(argv, output)
        if not copy_first:
            copy = timed(["dd", f"if={path}", f"of={output}", "bs=128K", "status=none"], output)
        ratios.append(reference / copy)
    return statistics.median(ratios)


def encoder_speeds(frame_bench):
    """GB/s medians: {name: speed} for put_block, and for each encoding put_block chooses from."""
    result = subprocess.run(
        [frame_bench, "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    speeds = {}
    for entry in json.loads(result.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median" and "error_occurred" not in entry:
            function, name = entry["run_name"].split("/", 1)
            label = name.replace("_", " ") if function == "encode" else f"only {name.replace('_', ' ')}"
            speeds[label] = entry["bytes_per_second"] / 1e9
    return speeds


def decoder_speeds(receiver_bench):
    """GB/s medians of the decoder through its byte push and its block push."""
    result = subprocess.run(
        [receiver_bench, "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True)
    names = {"ByteByByte": "byte push (as from a UART interrupt)", "Block": "block push (as from DMA or a file)"}
    return {names[entry["run_name"]]: entry["bytes_per_second"] / 1e9
            for entry in json.loads(result.stdout)["benchmarks"] if entry.get("aggregate_name") == "median"}


def write_calls(lodrin, path, output):
    """How many write calls lodrin makes on the device, counted by strace."""
    log = output + ".strace"
    if os.path.exists(output):
        os.unlink(output)
    subprocess.run(["strace", "-qq", "-e", "trace=write", "-P", output, "-o", log, lodrin, path, output],
                   check=True)
    with open(log) as lines:
        return sum(1 for line in lines if line.startswith("write("))


def machine_line():
    model = "unknown processor"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    kernel = os.uname().release
    return f"{model}, {os.cpu_count()} cores, Linux {kernel}"


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the Release build directory")
    parser.add_argument("--size-mib", type=int, default=256, help="size of each timed input")
    parser.add_argument("--rounds", type=int, default=8, help="alternating rounds per comparison")
    arguments = parser.parse_args()

    lodrin = os.path.abspath(os.path.join(arguments.build, "lodrin"))
    frame_bench = os.path.join(arguments.build, "bench", "frame_bench")
    byte_loop = os.path.join(arguments.build, "bench", "byte_loop")
    size = arguments.size_mib * MIB

    directory = scratch_directory(6 * size)
    try:
        output = os.path.join(directory, "device")
        inputs = make_inputs(directory, size)
        print(f"Machine: {machine_line()}")
        print(f"Scratch directory: {directory} ({arguments.size_mib} MiB inputs, "
              f"{arguments.rounds} rounds in alternating order, medians)\n")

        print("| Input | lodrin | dd bs=128K | cat | lodrin / dd | lodrin / cat | target (lodrin / dd) |")
        print("|---|---|---|---|---|---|---|")
        targets = {"random bytes": 1.05, "all 0xFF": 1.8, "no 0xFF": None}
        for name, path in inputs.items():
            times, ratio_dd, ratio_cat = compare_with_copies(lodrin, path, output, arguments.rounds)
            target = targets[name]
            target_text = f"≤ {target}: {verdict(ratio_dd <= target)}" if target else "—"
            print(f"| {name} | {times['lodrin'] * 1000:.0f} ms | {times['dd'] * 1000:.0f} ms | "
                  f"{times['cat'] * 1000:.0f} ms | {ratio_dd:.2f} | {ratio_cat:.2f} | {target_text} |")

        # A typical firmware file: here the program's start-up weighs as much as the copy.
        firmware = os.path.join(directory, "firmware-256-kib")
        with open(firmware, "wb") as out:
            out.write(os.urandom(256 * 1024))
        times, ratio_dd, ratio_cat = compare_with_copies(lodrin, firmware, output, arguments.rounds * 8)
        print(f"| random bytes, 256 KiB (a typical firmware file) | {times['lodrin'] * 1000:.1f} ms | "
              f"{times['dd'] * 1000:.1f} ms | {times['cat'] * 1000:.1f} ms | {ratio_dd:.2f} | {ratio_cat:.2f} | "
              f"≤ 1.05: {verdict(ratio_dd <= 1.05)} |")

        random_input = inputs["random bytes"]
        loop_ratio = reference_ratio([byte_loop, random_input, output], random_input, output, 4)
        print(f"| random bytes, byte-at-a-time stream loop (reference) | | | | {loop_ratio:.1f} | | |")
        script = ("import sys; d = open(sys.argv[1], 'rb').read(); "
                  "open(sys.argv[2], 'wb').write(b'\\xff' + d.replace(b'\\xff', b'\\xff\\xff') + b'\\xff#')")
        script_ratio = reference_ratio(["python3", "-c", script, random_input, output], random_input,
                                       output, 4)
        print(f"| random bytes, whole-file replace script (reference) | | | | {script_ratio:.1f} | | |")
        read_paths = os.path.join(arguments.build, "bench", "read_paths")
        print("\n| Read path, time over a plain copy's (read and write, 128 KiB) | random bytes | all 0xFF |")
        print("|---|---|---|")
        measured = {}
        for name in ("random bytes", "all 0xFF"):
            result = subprocess.run([read_paths, inputs[name], output, "5"], check=True, capture_output=True, text=True)
            for line in result.stdout.splitlines():
                way, ratio = line.rsplit("\t", 1)
                measured.setdefault(way, {})[name] = ratio
        for way, ratios in measured.items():
            print(f"| {way} | {ratios['random bytes']} | {ratios['all 0xFF']} |")

        print("\n| Encoder, 128 KiB blocks | GB/s | target |")
        print("|---|---|---|")
        speeds = encoder_speeds(frame_bench)
        for name, speed in speeds.items():
            # The targets are for put_block; the "only" rows show why it picks its encoding.
            target = {"random bytes": 10.0, "all markers": 2.0}.get(name, 1.5)
            target_text = "—" if name.startswith("only ") else f"≥ {target}: {verdict(speed >= target)}"
            print(f"| {name} | {speed:.1f} | {target_text} |")

        print("\n| Frame decoder on this computer (receiver/) | GB/s |")
        print("|---|---|")
        for name, speed in decoder_speeds(os.path.join(arguments.build, "bench", "receiver_bench")).items():
            print(f"| {name} | {speed:.2f} |")

        small = os.path.join(directory, "one-mib")
        with open(small, "wb") as out:
            out.write(os.urandom(MIB))
        large = os.path.join(directory, "half-gib")
        with open(large, "wb") as out, open(random_input, "rb") as source:
            block = source.read()
            for _ in range(512 * MIB // len(block)):
                out.write(block)
        os.unlink(inputs["all 0xFF"])
        small_rss = peak_memory_kib([lodrin, small, output])
        large_rss = peak_memory_kib([lodrin, large, output])
        os.unlink(large)
        memory_ok = large_rss - small_rss <= 256 and max(small_rss, large_rss) < 4096
        print("\n| Peak resident memory | KiB |")
        print("|---|---|")
        print(f"| 1 MiB input | {small_rss} |")
        print(f"| 512 MiB input | {large_rss} |")
        print(f"| target: growth ≤ 256 KiB and < 4096 KiB | {verdict(memory_ok)} |")

        eight = os.path.join(directory, "eight-mib")
        with open(eight, "wb") as out:
            out.write(os.urandom(8 * MIB))
        calls = write_calls(lodrin, eight, output)
        frame_size = os.path.getsize(output)
        limit = -(-frame_size // (32 * 1024))
        print(f"\nWrite calls on the device for an 8 MiB file: {calls} "
              f"(frame {frame_size} bytes; target ≤ {limit}: {verdict(calls <= limit)})")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
