#!/usr/bin/env python3
"""Fails when source code parses JSON other than through parseBoundedJson.

The rule: every JSON text that comes from outside the process (request bodies, files in tenant
storage or data folders, configuration files, replies of embedding servers, forges, science
providers and the controller) is parsed through the bounded helper in src/common/bounded_json.h,
which refuses nesting beyond kMaxJsonNestingDepth before anything walks the document.

How outside text is told from inside text: it is not guessed. Every parse in the sources counts
as a parse of outside text, including files the daemon wrote itself (another process or a tenant
can replace them). The only inside texts are those this process built in memory and parses
again at once; such a call is allowed only when its file and exact source line are listed in
ALLOWED below, each with the reason. Anything else that reaches the JSON library's parsers
(`json::parse`, `sax_parse`, the binary readers, `stream >> value` into a JSON value) fails.

    check_json_rule.py [SOURCE_ROOT]     (default: the repository's src/)
"""

import pathlib
import re
import sys

# The helper itself, the one place that may call the library's parser.
HELPER = "common/bounded_json.h"

# (path under the source root, the exact stripped source line, why its text is inside text).
# Keep each entry to text this process produced itself in memory; never a file, body or reply.
ALLOWED = [
]

SOURCE_SUFFIXES = {".cpp", ".cc", ".h", ".hpp"}

# Calls into the JSON library's parsers and readers.
DIRECT_PARSE = re.compile(
    r"\bjson::parse\s*\(|\bsax_parse\s*\(|\bjson::accept\s*\("
    r"|\bfrom_(?:cbor|msgpack|bson|ubjson|bjdata)\s*\(|\bdetail::parser\b"
)
# A JSON value declared in the file: `json doc`, `nlohmann::json doc`, `ordered_json doc`.
JSON_DECLARATION = re.compile(r"\b(?:nlohmann::)?(?:ordered_)?json\s+([A-Za-z_]\w*)\s*[;={(]")
STREAM_READ = re.compile(r">>\s*([A-Za-z_]\w*)\s*;")


def strip_comment(line):
    """The line without a trailing // comment (string contents are not special-cased)."""
    position = line.find("//")
    return line if position < 0 else line[:position]


def violations(root):
    allowed = {(path, text) for path, text, _why in ALLOWED}
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(root).as_posix()
        if relative == HELPER:
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        code = [strip_comment(line) for line in lines]
        json_names = {m.group(1) for line in code for m in JSON_DECLARATION.finditer(line)}
        for number, line in enumerate(code, start=1):
            hit = DIRECT_PARSE.search(line)
            if not hit:
                read = STREAM_READ.search(line)
                if read and read.group(1) in json_names:
                    hit = read
            if hit and (relative, lines[number - 1].strip()) not in allowed:
                found.append(f"{relative}:{number}: {lines[number - 1].strip()}")
    return found


def main():
    default_root = pathlib.Path(__file__).resolve().parent.parent / "src"
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else default_root
    if not root.is_dir():
        print(f"no source folder at {root}", file=sys.stderr)
        return 2
    found = violations(root)
    for entry in found:
        print(entry)
    if found:
        sys.stdout.flush()  # the list before the summary, also when both go to one pipe
        print(
            f"{len(found)} JSON parse(s) outside parseBoundedJson (src/{HELPER}); parse outside "
            "text through the helper, or list text this process built itself in ALLOWED in "
            f"{pathlib.Path(__file__).name} with the reason",
            file=sys.stderr,
        )
        return 1
    print(f"JSON rule holds under {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
