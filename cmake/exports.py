#!/usr/bin/env python3
"""A shared library's exports, read from one list: the declarations of its
headers marked with its export macro (QUOR_PLATFORM_API, NET_API).

  exports.py version-script HEADER_DIR MARKER OUT
      writes a linker version script exporting the marked names and
      nothing else (copies of library templates included);
  exports.py check LIBRARY HEADER_DIR MARKER
      fails unless the library exports every marked name and no other
      symbol: a class brings its members, vtable and typeinfo.
"""
import pathlib
import re
import subprocess
import sys

LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def api(header_dir, marker):
    """(classes, functions, c_names): qualified names marked `marker`;
    c_names are those declared extern "C" (functions and data)."""
    classes, functions, c_names = set(), set(), set()
    for header in sorted(pathlib.Path(header_dir).glob("*.h")):
        namespaces = []
        for line in header.read_text().splitlines():
            opened = re.match(r"namespace ([\w:]+) \{", line)
            if opened:
                namespaces.append(opened.group(1))
                continue
            if re.match(r"\}\s*// namespace", line):
                namespaces.pop()
                continue
            if not re.search(r"\b%s\b" % marker, line) or line.lstrip().startswith(("#", "//")):
                continue
            prefix = "".join(n + "::" for n in namespaces)
            cls = re.search(r"\bclass %s (\w+)" % marker, line)
            fn = re.search(r"%s\s.*?(\w+)(<[^()]*>)?\(" % marker, line)
            data = re.search(r"%s\s.*?(\w+)\s*(\[[^\]]*\])?\s*;" % marker, line)
            if cls:
                classes.add(prefix + cls.group(1))
            elif fn or data:
                name = (fn or data).group(1)
                (c_names if 'extern "C"' in line else functions).add(prefix + name)
            else:
                sys.exit(f"{header.name}: cannot read the declaration: {line}")
    return classes, functions, c_names


def version_script(classes, functions, c_names):
    # Quoted names match exactly, unquoted ones are glob patterns, which may
    # hold no parenthesis: a function's pattern is its name followed by
    # anything that cannot continue a name (its "(").
    cpp = []
    for name in sorted(classes):
        cpp += [f"{name}::*;", f'"vtable for {name}";', f'"typeinfo for {name}";',
                f'"typeinfo name for {name}";']
    cpp += [f"{name}[!A-Za-z0-9_]*;" for name in sorted(functions)]
    lines = ["/* Made by cmake/exports.py from the marked declarations. */", "{", "  global:"]
    lines += [f"    {name};" for name in sorted(c_names)]
    lines += ['    extern "C++" {'] + [f"      {entry}" for entry in cpp] + ["    };"]
    lines += ["  local:", "    *;", "};"]
    return "\n".join(lines) + "\n"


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


def check(library, classes, functions):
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


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "version-script":
        header_dir, marker, out = sys.argv[2:5]
        text = version_script(*api(header_dir, marker))
        path = pathlib.Path(out)
        if not path.exists() or path.read_text() != text:
            path.write_text(text)
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "check":
        library, header_dir, marker = sys.argv[2:5]
        classes, functions, c_names = api(header_dir, marker)
        return check(library, classes, functions | c_names)
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
