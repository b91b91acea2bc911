#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Layers, lowest first: fenro-core; fenro-audio and fenro-whisper; app/store
and app/shell; app/linux; app/dictation; app/app_state.h; app/models;
app/window; start-up; main. Tests and benchmarks may reach any layer.
"""
import pathlib
import re
import sys

RANK = {
    "fenro-core": 0, "fenro-audio": 1, "fenro-whisper": 1,
    "app/store": 2, "app/shell": 2, "app/linux": 3, "app/dictation": 4,
    "app/app_state.h": 5, "app/models": 6, "app/window": 7,
    "app/startup": 8, "app/main": 9,
}


def layer(path: str):
    for name in ("app/app_state.h", "app/startup", "app/main"):
        if path.startswith(name):
            return name
    for name in RANK:
        if path.startswith(name + "/"):
            return name
    return None


def main() -> int:
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    bad = []
    for f in sorted(top.rglob("*")):
        rel = f.relative_to(top).as_posix()
        if f.suffix not in (".h", ".cpp") or "/tests/" in rel or rel.startswith(("build", "bench", "third_party")):
            continue
        own = layer(rel)
        if own is None:
            continue
        for inc in re.findall(r'#include "([^"]+)"', f.read_text(errors="replace")):
            other = layer(inc)
            if other is not None and RANK[other] > RANK[own]:
                bad.append(f"{rel} includes {inc} ({other} is above {own})")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
