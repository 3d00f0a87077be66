#!/usr/bin/env python3
"""The back end's one sign of life for a person: "ready; -h lists the commands" on standard
error when standard input is a terminal, never on standard output, and nothing at all when
standard input is a pipe (the controlling application's case).

Usage: terminal_greeting.py BACKEND"""
import os
import pty
import subprocess
import sys

GREETING = b"ready; -h lists the commands\n"
backend = sys.argv[1]


def run(stdin_is_terminal):
    if stdin_is_terminal:
        master, slave = pty.openpty()
        proc = subprocess.Popen([backend, "--simulate"], stdin=slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        os.close(slave)
        os.write(master, b"device list\nexit\n")
        out, err = proc.communicate(timeout=60)
        os.close(master)
    else:
        proc = subprocess.run([backend, "--simulate"], input=b"device list\nexit\n",
                              capture_output=True, timeout=60)
        out, err = proc.stdout, proc.stderr
    return out, err


out, err = run(True)
assert err == GREETING, f"terminal: stderr {err!r}"
assert out.startswith(b"{'SW': '9000'"), f"terminal: stdout {out!r}"
assert b"ready" not in out, out
out, err = run(False)
assert err == b"", f"pipe: stderr {err!r}"
assert out.startswith(b"{'SW': '9000'"), f"pipe: stdout {out!r}"
print("terminal greeting ok")
