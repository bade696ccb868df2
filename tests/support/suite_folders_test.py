#!/usr/bin/env python3
"""suite_folders.py reports what appeared, changed or went at the paths it watches, and nothing
when nothing did (run over paths in a temporary folder of its own)."""

import os
import subprocess
import sys
import tempfile


def main():
    checker = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="kq-suite-folders-") as root:
        korvax = os.path.join(root, "var-lib-korvax")
        conf = os.path.join(root, "ganesha.conf")
        with open(conf, "w") as out:
            out.write("EXPORT {}\n")
        state = os.path.join(root, "state.json")
        env = dict(os.environ, KQ_SUITE_FOLDERS_WATCH=os.pathsep.join([korvax, conf]))

        def run(step):
            return subprocess.run([sys.executable, checker, step, state], env=env,
                                  capture_output=True, text=True)

        def expect(step, status, *said):
            done = run(step)
            assert done.returncode == status, (step, done.returncode, done.stdout, done.stderr)
            for text in said:
                assert text in done.stdout, (text, done.stdout)

        expect("record", 0)
        expect("check", 0, "Nothing changed")
        # A daemon on its built-in storage path makes the folder and a default tenant in it.
        os.makedirs(os.path.join(korvax, "storage", "tenants", "default"))
        expect("check", 1, "created: " + korvax + " (folder)",
               "created: " + os.path.join(korvax, "storage", "tenants", "default"))
        # Where the folder was there before, a change below it counts as well.
        expect("record", 0)
        with open(os.path.join(korvax, "storage", "tenants", "default", "a.txt"), "w") as out:
            out.write("x")
        expect("check", 1, "created: " + os.path.join(korvax, "storage", "tenants", "default",
                                                       "a.txt"))
        expect("record", 0)
        with open(conf, "a") as out:
            out.write("EXPORT { Export_Id = 2; }\n")
        expect("check", 1, "changed: " + conf)
    print("suite_folders.py reports each change")
    return 0


if __name__ == "__main__":
    sys.exit(main())
