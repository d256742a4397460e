#!/usr/bin/env python3
"""The firmware guide shows code that compiles: every C block in receiver/README.md appears
word for word in the example bootloaders' sources, which the project builds, unless it says
it is a sketch. Usage: guide_code_test.py SOURCE_DIR"""

import pathlib
import re
import sys

receiver = pathlib.Path(sys.argv[1]) / "receiver"
sources = "\n".join(path.read_text() for folder in ("bootloader", "boards", "applications")
                    for path in sorted((receiver / folder).rglob("*.[ch]")))
blocks = re.findall(r"```c\n(.*?)```", (receiver / "README.md").read_text(), re.S)
missing = [block for block in blocks if "A sketch" not in block and block not in sources]
for block in missing:
    print("not in the example sources:\n" + block)
print("%d code blocks, %d checked against the sources" % (len(blocks), sum("A sketch" not in b for b in blocks)))
sys.exit(1 if missing or not blocks else 0)
