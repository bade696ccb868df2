#!/usr/bin/env python3
"""Writes src/common/html_named_references.h: the named character references HTML's tokenizer
reads ("&amp;", "&eacute;", "&amp" without ";", ...), from Python's own copy of that table
(html.entities.html5), which its html.unescape reads by. Run from the repository's root after
a Python release that changes the table; the file it writes is committed."""

import html.entities
import pathlib
import sys

OUT = pathlib.Path("src/common/html_named_references.h")


def main() -> int:
    table = html.entities.html5
    names = sorted(table)
    longest = max(len(name) for name in names)
    lines = [
        "#pragma once",
        "",
        "// The named character references HTML's tokenizer reads, each with the one or two code",
        "// points it stands for, sorted by name (bytes compared as unsigned). A name without its",
        '// ";" is one the tokenizer also reads as written so ("&amp", "&eacute"). Written by',
        "// scripts/html_named_references.py; not to be edited by hand.",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <string_view>",
        "",
        "namespace korvax::data {",
        "",
        "struct HtmlNamedReference {",
        '    std::string_view name;  // after "&", with its ";" where it has one',
        "    uint32_t first;         // the code point it stands for",
        "    uint32_t second;        // and a second one, or 0",
        "};",
        "",
        "// Bytes of the longest name, its \";\" included.",
        f"inline constexpr size_t kLongestHtmlReferenceName = {longest};",
        "",
        "// clang-format off",
        f"inline constexpr HtmlNamedReference kHtmlNamedReferences[{len(names)}] = {{",
    ]
    for name in names:
        points = [ord(c) for c in table[name]]
        if not 1 <= len(points) <= 2 or not name.isascii():
            print(f"unexpected entry {name!r}", file=sys.stderr)
            return 1
        second = points[1] if len(points) == 2 else 0
        lines.append(f'    {{"{name}", 0x{points[0]:X}, 0x{second:X}}},')
    lines += ["};", "// clang-format on", "", "}  // namespace korvax::data", ""]
    OUT.write_text("\n".join(lines))
    print(f"{OUT}: {len(names)} names", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
