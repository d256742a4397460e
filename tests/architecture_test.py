#!/usr/bin/env python3
"""Holds ARCHITECTURE.md, the map of the house, to the tree: every path it names exists;
every top-level folder, every folder of src/ and receiver/, and every header of the system
layer is named in it; and every include in src/ follows its layers (a folder includes only
from its own layer and the layers below).

Usage: architecture_test.py SOURCE_DIRECTORY"""
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(sys.argv[1])
text = (root / "ARCHITECTURE.md").read_text()
failures = []

# Paths in backquotes that start at a folder of the tree (globs and ellipses left out).
try:
    listing = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True, text=True)
except FileNotFoundError:  # no git on this machine
    listing = None
if listing is not None and listing.returncode == 0:
    tracked = listing.stdout.split()
else:  # not a git checkout, or no git: the files on disk, but for build trees and Python's caches
    tracked = [str(path.relative_to(root)) for path in root.rglob("*") if path.is_file() and not any(
        part.startswith(("build", ".git")) or part == "__pycache__" for part in path.relative_to(root).parts)]
top_folders = sorted({path.split("/")[0] for path in tracked if "/" in path})
named = set(re.findall(r"`([^`\s]+)`", text))
for path in sorted(named):
    if path.split("/")[0] in top_folders and "*" not in path and "<" not in path:
        if not (root / path).exists():
            failures.append("named but missing: " + path)


def is_named(path):
    return "`%s`" % path in text or "`%s/`" % path in text


for folder in top_folders:
    if not is_named(folder + "/"):
        failures.append("top-level folder not named: " + folder + "/")
for base in ("src", "receiver"):
    folders = {str(pathlib.PurePath(path).parent) for path in tracked if path.startswith(base + "/")}
    for folder in sorted(folders - {base}):
        if not is_named(folder + "/") and not is_named(folder):
            failures.append("folder not named: " + folder + "/")
for header in sorted(path for path in tracked if path.startswith("src/system/") and path.endswith(".h")):
    if not is_named(header):
        failures.append("system header not named: " + header)

# The layers of src/, lowest first; a file may include its own layer and those below.
layers = ["system", "pure", "sending", "commands"]


def layer_of(path):
    parts = pathlib.PurePath(path).parts
    if len(parts) == 2:
        return "pure"
    return parts[1]


for path in tracked:
    if not path.startswith("src/") or not path.endswith((".h", ".cpp", ".c")):
        continue
    source = layer_of(path)
    for included in re.findall(r'#include "([^"]+)"', (root / path).read_text()):
        if not (root / "src" / included).exists():
            continue  # a test helper, the board library: not one of src/'s layers
        target = layer_of("src/" + included)
        if layers.index(target) > layers.index(source):
            failures.append("%s (%s) includes %s from the layer above (%s)" % (path, source, included, target))

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
