#!/usr/bin/env python3
"""libquor-platform.so exports the platform API and nothing else of ours.

The API is read from the platform headers: every class and function marked
QUOR_PLATFORM_API. A class brings its members, vtable and typeinfo; every
marked declaration must be exported, and no other symbol may be.

usage: check_exports.py LIBRARY PLATFORM_HEADER_DIR
"""
import pathlib
import re
import subprocess
import sys

LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def api(header_dir):
    """(classes, functions): qualified names marked QUOR_PLATFORM_API."""
    classes, functions = set(), set()
    for header in sorted(pathlib.Path(header_dir).glob("*.h")):
        namespaces = []
        for line in header.read_text().splitlines():
            opened = re.match(r"namespace (\w+) \{", line)
            if opened:
                namespaces.append(opened.group(1))
                continue
            if re.match(r"\}\s*// namespace", line):
                namespaces.pop()
                continue
            if "QUOR_PLATFORM_API" not in line or line.lstrip().startswith(("#", "//")):
                continue
            prefix = "".join(n + "::" for n in namespaces)
            cls = re.search(r"\bclass QUOR_PLATFORM_API (\w+)", line)
            fn = re.search(r"QUOR_PLATFORM_API\s.*?(\w+)(<[^()]*>)?\(", line)
            if cls:
                classes.add(prefix + cls.group(1))
            elif fn:
                functions.add(prefix + fn.group(1))
            else:
                sys.exit(f"{header.name}: cannot read the declaration: {line}")
    return classes, functions


def owner(symbol, classes, functions):
    """The API name a demangled symbol belongs to, or None."""
    for name in classes:
        if symbol.startswith(name + "::") or symbol in (
                f"vtable for {name}", f"typeinfo for {name}", f"typeinfo name for {name}"):
            return name
    for name in functions:
        if symbol == name or re.search(r"(^|\s)" + re.escape(name) + r"(<[^()]*>)?\(", symbol):
            return name
    return None


def main():
    library, header_dir = sys.argv[1:3]
    classes, functions = api(header_dir)
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]
    symbols = [s for s in symbols if s not in LINKER_SYMBOLS]
    seen, extra = set(), []
    for symbol in symbols:
        name = owner(symbol, classes, functions)
        if name is None:
            extra.append(symbol)
        else:
            seen.add(name)
    missing = sorted((classes | functions) - seen)
    for name in missing:
        print(f"missing export: {name}")
    for symbol in sorted(extra):
        print(f"unexpected export: {symbol}")
    if missing or extra:
        return 1
    print(f"exports: {len(symbols)} symbols of {len(classes)} classes and "
          f"{len(functions)} functions, all expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
