#!/usr/bin/env python3
"""The documentation against the tree: the top README's layout table names
every top-level folder and every file of tools/ and cmake/, and names
nothing that is gone; every relative link of every Markdown file leads to a
file of the tree and, with a #fragment, to a heading of that file.

usage: docs_test.py [unittest arguments]"""
import os
import re
import subprocess
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Folders whose files the layout table names one by one.
LISTED_BY_FILE = ("tools", "cmake")


def tree_files():
    """The tree's files, relative to TOP: git's tracked and untracked but not
    ignored ones in a checkout; elsewhere (a copy of the tree) every file but
    those of build folders."""
    try:
        out = subprocess.run(["git", "-C", TOP, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], check=True, capture_output=True).stdout
        return sorted(p for p in out.decode().split("\0") if p and os.path.exists(os.path.join(TOP, p)))
    except (OSError, subprocess.CalledProcessError):
        found = []
        for folder, dirs, files in os.walk(TOP):
            dirs[:] = [d for d in dirs if d not in (".git", "node_modules", "__pycache__")
                       and not (folder == TOP and re.match(r"build|obj-|\.sandbox", d))]
            found += [os.path.relpath(os.path.join(folder, f), TOP) for f in files]
        return sorted(found)


def without_code(text):
    """TEXT with fenced code blocks and inline code spans blanked, so that
    neither a shell comment nor a quoted bracket counts as Markdown."""
    text = re.sub(r"^(```|~~~).*?^\1[^\n]*$", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "``", text)


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, backticks
    and punctuation dropped, spaces as hyphens."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every heading's anchor; a repeated one gets -1, -2, ... as renderers do."""
    seen, result = {}, set()
    for heading in re.findall(r"^#{1,6}[ \t]+(.+?)[ \t#]*$", without_code(text), re.M):
        base = slug(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.add(base if n == 0 else "%s-%d" % (base, n))
    return result


def links(text):
    """The targets of the inline links and images of TEXT."""
    return re.findall(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)", without_code(text))


def layout_paths(readme):
    """The paths of the first column of the table under '## Layout'."""
    section = re.search(r"^## Layout\n(.*?)(?=^## )", readme, re.S | re.M)
    if not section:
        return []
    return [p for row in re.findall(r"^\|\s*(.+?)\s*\|", section.group(1), re.M)
            for p in re.findall(r"`([^`]+)`", row)]


def read(relative):
    with open(os.path.join(TOP, relative), encoding="utf-8") as f:
        return f.read()


class LayoutTest(unittest.TestCase):
    def test_table_names_every_folder_and_tool_and_nothing_gone(self):
        files = tree_files()
        rows = layout_paths(read("README.md"))
        self.assertTrue(rows, "README.md has no layout table under '## Layout'")
        named = {r.rstrip("/") for r in rows}
        for row in rows:
            self.assertTrue(os.path.exists(os.path.join(TOP, row)), "the layout names %s, which is not in the tree" % row)
        folders = sorted({f.split("/")[0] for f in files if "/" in f})
        for folder in folders:
            self.assertTrue(any(n == folder or n.startswith(folder + "/") for n in named),
                            "the layout table of README.md does not name %s/" % folder)
        for f in files:
            if f.split("/")[0] in LISTED_BY_FILE and f.count("/") == 1:
                self.assertIn(f, named, "the layout table of README.md does not name %s" % f)


class LinkTest(unittest.TestCase):
    def test_every_relative_link_leads_to_a_file_and_heading(self):
        documents = [f for f in tree_files() if f.endswith(".md")]
        self.assertIn("README.md", documents)
        broken = []
        for doc in documents:
            for target in links(read(doc)):
                if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                    continue  # an address of the web: not the tree's to hold
                path, _, fragment = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                if not os.path.exists(os.path.join(TOP, resolved)):
                    broken.append("%s: %s (no such file)" % (doc, target))
                elif fragment and resolved.endswith(".md") and fragment not in anchors(read(resolved)):
                    broken.append("%s: %s (no such heading in %s)" % (doc, target, resolved))
        self.assertEqual([], broken)


class RuleTest(unittest.TestCase):
    """The rules the two checks above rest on, where a slip would let a
    broken link or a missing row through."""

    def test_slug(self):
        for heading, expected in (
                ("The 32-bit appliance (armhf)", "the-32-bit-appliance-armhf"),
                ("One `get` in process", "one-get-in-process"),
                ("What install provisions, and what it needs of the system",
                 "what-install-provisions-and-what-it-needs-of-the-system"),
                ("HTTP on equal cores, beside nginx", "http-on-equal-cores-beside-nginx")):
            self.assertEqual(expected, slug(heading))

    def test_headings_and_links_in_code_do_not_count(self):
        text = "# Top\n\n```sh\n# a comment\nsee [x](gone.md)\n```\n\n## Top\n`[y](gone.md)` and [z](here.md#top-1)\n"
        self.assertEqual({"top", "top-1"}, anchors(text))
        self.assertEqual(["here.md#top-1"], links(text))

    def test_layout_rows(self):
        readme = "# T\n\n## Layout\n\n| path | what |\n|---|---|\n| `a/` | x `not/a/path` |\n| `tools/t.sh`, `b` | y |\n\n## Next\n| `c/` | z |\n"
        self.assertEqual(["a/", "tools/t.sh", "b"], layout_paths(readme))


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    unittest.main()
