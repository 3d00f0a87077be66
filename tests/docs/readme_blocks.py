#!/usr/bin/env python3
"""Runs the shell blocks of README.md in a fresh copy of the source tree, as a newcomer would.

Usage: readme_blocks.py SOURCE_DIR WORK_DIR

The copy holds the files git knows (committed, staged or new and not ignored), as they are in
the working tree, without any build tree. Blocks, by their fence:
  ```sh               run with bash -euo pipefail in the copy's top folder
  ```sh input         the same, with the next ```text block as standard input; its output must
                      hold a result record for every line but "exit", and no prompt text
  ```sh skip=REASON   listed with its reason, not run (system-wide installs, CI itself)
The `sh input` block (command (a)) runs first, in the untouched copy: it must build only what
running needs (no tests, no benchmarks, not the shared library) and answer every line; the
other blocks then run in README order.
`sudo` in a block runs the command as the current user with DESTDIR set to a staging folder, so
`sudo cmake --install ...` installs there and nothing outside WORK_DIR changes. HOME is a
folder of its own. Exit status 0 when every run block succeeded."""
import os
import re
import shutil
import subprocess
import sys

src, work = sys.argv[1], os.path.abspath(sys.argv[2])
shutil.rmtree(work, ignore_errors=True)
clone, home, stage = (os.path.join(work, d) for d in ("clone", "home", "stage"))
for d in (clone, home, stage):
    os.makedirs(d)

files = subprocess.run(["git", "-C", src, "ls-files", "-z", "--cached", "--others",
                        "--exclude-standard"], capture_output=True, check=True).stdout
for rel in filter(None, files.decode().split("\0")):
    path = os.path.join(src, rel)
    if not os.path.lexists(path):  # deleted in the working tree
        continue
    os.makedirs(os.path.dirname(os.path.join(clone, rel)), exist_ok=True)
    shutil.copy2(path, os.path.join(clone, rel), follow_symlinks=False)

readme = open(os.path.join(clone, "README.md"), encoding="utf-8").read()
blocks = [(m.group(1).strip(), m.group(2))
          for m in re.finditer(r"^```([^\n]*)\n(.*?)^```$", readme, re.M | re.S)]

prelude = 'sudo() { DESTDIR="$QZ_README_STAGE" "$@"; }\n'
env = dict(os.environ, HOME=home, QZ_README_STAGE=stage)
env.pop("XDG_CACHE_HOME", None)
failed = ran = 0
order = sorted(range(len(blocks)), key=lambda i: "input" not in blocks[i][0].split()[1:])
for i in order:
    info, body = blocks[i]
    words = info.split()
    if not words or words[0] != "sh":
        continue
    first = body.strip().splitlines()[0]
    skip = [w for w in words[1:] if w.startswith("skip=")]
    if skip:
        print(f"skipped ({skip[0][5:]}): {first}")
        continue
    typed = None
    if "input" in words[1:]:
        following = blocks[i + 1] if i + 1 < len(blocks) else ("", "")
        assert following[0] == "text", f"block {first!r}: no ```text block after it"
        typed = following[1]
    print(f"running: {first}", flush=True)
    proc = subprocess.run(["bash", "-euo", "pipefail", "-c", prelude + body], cwd=clone, env=env,
                          input=(typed or "").encode(), capture_output=True, timeout=3000)
    ran += 1
    out = proc.stdout.decode(errors="replace")
    problem = None
    if proc.returncode != 0:
        problem = f"exit status {proc.returncode}"
    elif typed is not None:
        lines = [l for l in typed.splitlines() if l.strip() and l.strip() != "exit"]
        answers = [l for l in out.splitlines() if l.startswith("{")]
        if len(answers) < len(lines) or "ready;" in out:
            problem = f"{len(lines)} command lines, {len(answers)} records"
        run_tree = os.path.join(clone, "build", "run")
        extra = [p for p in ("tests", "bench", "src/qzfido2/libqzfido2.so.0")
                 if os.path.exists(os.path.join(run_tree, p))]
        if ran == 1 and extra:
            problem = f"command (a) built more than running needs: {extra}"
    if problem:
        failed += 1
        print(f"FAILED ({problem}): {first}\n--- stdout\n{out}\n--- stderr\n"
              f"{proc.stderr.decode(errors='replace')[-4000:]}")
shutil.rmtree(work, ignore_errors=True)
print(f"{ran} blocks run, {failed} failed")
sys.exit(1 if failed or not ran else 0)
