#!/usr/bin/env python3
"""The suite writes nothing outside its own folders.

  suite_folders.py record STATE   notes what lies at the daemon's built-in paths now
  suite_folders.py check STATE    fails, naming each change, when anything there differs

The daemon's built-in paths (its storage and vector folders under /var/lib/korvax, the science
key file's folder, the NFS-Ganesha configuration file) are where a daemon started on its defaults
would write. The suite starts every daemon on folders of its own, so these stay exactly as they
were: absent where they were absent, and where they exist, every entry below them with the same
type, size and modification time. CTest runs `record` before the first test and `check` after
the last (a fixture every test requires), however many run at once.
"""

import json
import os
import stat
import sys

WATCHED = [
    "/var/lib/korvax",
    "/etc/korvax",
    "/etc/ganesha/ganesha.conf",
    os.path.join(os.path.expanduser("~"), ".config", "korvax"),
]
# The checker's own test watches paths of its own instead (separated by os.pathsep).
if os.environ.get("KQ_SUITE_FOLDERS_WATCH"):
    WATCHED = os.environ["KQ_SUITE_FOLDERS_WATCH"].split(os.pathsep)


def describe(path):
    """Type, size and modification time of the entry at `path` (not followed), or None."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return None
    kind = "folder" if stat.S_ISDIR(info.st_mode) else "file" if stat.S_ISREG(info.st_mode) else "other"
    return [kind, info.st_size if kind != "folder" else 0, info.st_mtime_ns]


def snapshot():
    entries = {}
    for root in WATCHED:
        entries[root] = describe(root)
        if entries[root] is None or entries[root][0] != "folder":
            continue
        for folder, names, files in os.walk(root):
            for name in sorted(names + files):
                path = os.path.join(folder, name)
                entries[path] = describe(path)
    return entries


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("record", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    state = sys.argv[2]
    if sys.argv[1] == "record":
        with open(state, "w") as out:
            json.dump(snapshot(), out)
        return 0
    with open(state) as recorded:
        before = json.load(recorded)
    after = snapshot()
    changes = []
    for path in sorted(set(before) | set(after)):
        was, now = before.get(path), after.get(path)
        if was == now:
            continue
        if was is None:
            changes.append("created: %s (%s)" % (path, now[0]))
        elif now is None:
            changes.append("removed: %s" % path)
        else:
            changes.append("changed: %s" % path)
    if changes:
        print("The suite wrote outside its own folders (a daemon started on its built-in paths?):")
        for change in changes:
            print("  " + change)
        return 1
    print("Nothing changed at: " + ", ".join(WATCHED))
    return 0


if __name__ == "__main__":
    sys.exit(main())
