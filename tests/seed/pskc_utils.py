#!/usr/bin/env python3
"""Peer check of `batch seed` against pskc-utils and oathtool, through the built back end.

A table of tokens becomes plain, pre-shared-key and password containers (csv2pskc,
pskc2pskc); `batch seed` must print every token as pskc2csv reads it back, refuse a wrong
key or password with "Init seed file error", and each account it prints, written with
`otp put` to the simulated key, must give the codes oathtool computes.

Usage: pskc_utils.py BACKEND
"""
import ast
import os
import shutil
import subprocess
import sys
import tempfile

BACKEND = sys.argv[1]
TOKENS = [  # serial, secret (hex), algorithm, suite, digits, interval
    ("HOTP-A1", "3132333435363738393031323334353637383930", "hotp", "HMAC-SHA1", 6, None),
    ("HOTP-A2", "8f2e4b1a9c7d3e6f5a0b1c2d3e4f5a6b7c8d9e0f", "hotp", "HMAC-SHA1", 8, None),
    ("HOTP-B1", "8f2e4b1a9c7d3e6f5a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f", "hotp",
     "HMAC-SHA256", 8, None),
    ("TOTP-A1", "3132333435363738393031323334353637383930", "totp", "HMAC-SHA1", 6, 30),
    ("TOTP-A2", "00ff10ef20df30cf40bf50af609f708f807f906f", "totp", "HMAC-SHA1", 8, 60),
    ("TOTP-B1", "3132333435363738393031323334353637383930313233343536373839303132", "totp",
     "HMAC-SHA256", 6, 30),
    ("TOTP-B2", "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90", "totp",
     "HMAC-SHA256", 8, 60),
]
PASSWORD = "Pässwort Zwei-2"  # upper case, a blank and a non-ASCII letter
MOMENTS = ["2020-02-02 00:02:00", "2033-05-18 11:33:20"]
failures = []


def need(tool):
    if not shutil.which(tool):
        print(f"{tool} is missing (scripts/setup.sh installs it)")
        sys.exit(1)


def backend(lines, simulate=None):
    """Runs the back end on `lines`; returns one record text per line."""
    args = [BACKEND] + (["--simulate", simulate] if simulate else [])
    out = subprocess.run(args, input="\n".join(lines + ["exit"]) + "\n", capture_output=True,
                         text=True, timeout=60, check=True)
    records = [r for r in out.stdout.split("\n") if r]
    if len(records) != len(lines) or out.stderr:
        print("back end output:", out.stdout, out.stderr)
        sys.exit(1)
    return records


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


def peer_rows(path, *key_args):
    """pskc2csv's reading of a container: serial -> (secret, digits, interval, suite)."""
    out = subprocess.run(["pskc2csv", "-e", "hex", "-c",
                          "serial,secret,response_length,time_interval,algorithm,algorithm_suite",
                          *key_args, path], capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines()[1:]:
        serial, secret, digits, interval, algorithm, suite = line.split(",")
        rows[serial] = (algorithm.rsplit(":", 1)[1].upper(), suite.replace("HMAC-", ""),
                        secret.upper(), digits, interval or "0")
    return rows


def main():
    for tool in ("csv2pskc", "pskc2pskc", "pskc2csv", "oathtool"):
        need(tool)
    tmp = tempfile.mkdtemp()
    try:
        work = os.path.join(tmp, "Seed Files")  # case and a blank kept through the line
        os.mkdir(work)
        csv = os.path.join(work, "tokens.csv")
        with open(csv, "w") as f:
            f.write("serial,secret,algorithm,algorithm_suite,response_length,time_interval\n")
            for s, k, a, suite, d, i in TOKENS:
                f.write(f"{s},{k},urn:ietf:params:xml:ns:keyprov:pskc:{a},{suite},{d},{i or ''}\n")
        plain, psk, pw = (os.path.join(work, n) for n in ("Plain.xml", "PSK.xml", "PW.xml"))
        key, wrong = os.path.join(work, "Key.bin"), os.path.join(work, "Wrong.bin")
        with open(key, "wb") as f:
            f.write(os.urandom(16))
        with open(wrong, "wb") as f:
            f.write(os.urandom(16))
        subprocess.run(["csv2pskc", "-o", plain, csv], check=True)
        subprocess.run(["pskc2pskc", "--new-secret", key, "-o", psk, plain], check=True)
        subprocess.run(["pskc2pskc", "--new-password", PASSWORD, "-o", pw, plain], check=True)

        cases = [  # line, pskc2csv arguments (None: must fail)
            (f"batch seed -s '{plain}'", []),
            (f"batch seed -s '{psk}' -b '{key}'", ["-s", key]),
            (f"batch seed --xml_file '{pw}' --password '{PASSWORD}'", ["-p", PASSWORD]),
            (f"batch seed -s '{psk}' -b '{wrong}'", None),
            (f"batch seed -s '{psk}'", None),
            (f"batch seed -s '{pw}' -p '{PASSWORD.lower()}'", None),
            (f"batch seed -s '{pw}'", None),
        ]
        records = backend([c[0] for c in cases])
        accounts = None
        for (line, peer), rec in zip(cases, records):
            r = ast.literal_eval(rec)
            if peer is None:
                check(r == {"SW": "80900000", "INFO": "Init seed file error"}, f"{line} -> {rec}")
                continue
            path = line.split("'")[1]
            want = peer_rows(path, *peer)
            got = {a["name"]: (a["type"], a["hash"], a["key"], a["digits"], a["period"])
                   for a in r.get("DATA", [])}
            check(r.get("SW") == "9000" and list(got) == [t[0] for t in TOKENS] and got == want,
                  f"{line}\n  ours   {got}\n  peer   {want}")
            accounts = r.get("DATA", [])

        # Every account on the simulated key: HOTP in slot 0, TOTP in slot 240.
        lines, peers = [], []
        for acc in accounts or []:
            name = acc["name"].encode().hex().upper()
            slot = 0 if acc["type"] == "HOTP" else 240
            lines.append(f"otp put -s {slot} -k {acc['key']} -a {acc['hash']} -t {acc['type']} "
                         f"-d {acc['digits']} -n {name}")
            peers.append(None)
            if acc["type"] == "HOTP":
                for c in range(3):  # oathtool's HOTP is SHA-1 only: SHA-256 as 1 s TOTP at @c
                    peer = (["--hotp", "-c", str(c)] if acc["hash"] == "SHA1" else
                            ["--totp=sha256", "-s", "1", "-N", f"@{c}"])
                    lines.append(f"otp calc -s 0 -t hotp -n {name}")
                    peers.append(peer + ["-d", acc["digits"], acc["key"]])
            else:
                for m in MOMENTS:
                    lines.append(f"otp calc -s 240 -t totp -n {name} -p {acc['period']} -c '{m}'")
                    peers.append([f"--totp={acc['hash'].lower()}", "-d", acc["digits"], "-s",
                                  acc["period"], "-N", f"{m} +0800", acc["key"]])
        records = backend(lines, os.path.join(tmp, "state.json"))
        codes = 0
        for line, peer, rec in zip(lines, peers, records):
            r = ast.literal_eval(rec)
            if peer is None:
                check(r == {"SW": "9000"}, f"{line} -> {rec}")
                continue
            ours = bytes.fromhex(r.get("INFO", "")).decode()
            theirs = subprocess.run(["oathtool", *peer], capture_output=True, text=True,
                                    check=True).stdout.strip()
            codes += 1
            check(ours == theirs, f"{line} -> {ours}, oathtool {theirs}")
        check(codes == 3 * 3 + 4 * 2, f"{codes} codes compared")
        print(f"pskc-utils peer check: {len(TOKENS)} tokens in 3 containers, {codes} codes")
    finally:
        shutil.rmtree(tmp)
    sys.exit(1 if failures else 0)


main()
