#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header from a higher layer.

The layers, from the bottom: platform, config, os, trace, core, rsrc, api. A file may
include headers of its own folder and of any folder below it. Test files count
too: a test may reach down, never up past the code it tests.

The driver frameworks under drivers/ sit beside api, on what libvisa.so exports to
drivers: they never include api/ (the exports' internals), and outside tests never
platform/ (the Win32 layer stays inside the library).
"""
import pathlib
import re
import sys

LAYERS = ["platform", "config", "os", "trace", "core", "rsrc", "api"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/[^"]+"', re.M)


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve() / "src"
    faults = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".def") or path.parent.parent != root:
            continue
        own = path.parent.name
        if own not in LAYERS:
            faults.append(f"{path}: folder {own} is not in the layer order")
            continue
        for match in INCLUDE.finditer(path.read_text(errors="replace")):
            target = match.group(1)
            if target in LAYERS and LAYERS.index(target) > LAYERS.index(own):
                line = path.read_text(errors="replace")[: match.start(1)].count("\n") + 1
                faults.append(f"{path}:{line}: {own} includes {match.group(0).strip()} from above")
    drivers = root.parent / "drivers"
    for path in sorted(drivers.rglob("*")) if drivers.is_dir() else []:
        if path.suffix not in (".h", ".cpp"):
            continue
        test = re.search(r"_(test|bench|fuzz)\.cpp$", path.name) is not None
        banned = {"api"} if test else {"api", "platform"}
        text = path.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            if match.group(1) in banned:
                line = text[: match.start(1)].count("\n") + 1
                faults.append(f"{path}:{line}: drivers include {match.group(0).strip()}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
