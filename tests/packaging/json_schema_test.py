#!/usr/bin/env python3
"""Every command of updatezantor-cli with --json, in a failing and a
succeeding case: the output parses and matches the command's schema, and a
failure carries schemaVersion and error.code.

    json_schema_test.py BIN_DIR SCHEMA_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import jsonschema

BIN = Path(sys.argv[1])
SCHEMAS = Path(sys.argv[2])
CLI = str(BIN / "updatezantor-cli")


def schema(name):
    return json.loads((SCHEMAS / f"{name}.schema.json").read_text())


def make_card(root, serial):
    velmora = root / "Velmora"
    velmora.mkdir(parents=True)
    (velmora / "cfg.ini").write_bytes(b"[SN]\r\nSN=" + serial.encode() + b"\r\n")


def make_package(work, name, version, language, out):
    tree = work / f"tree-{name}-{version}"
    folder = tree / "Vehicles" / name.upper() / version
    folder.mkdir(parents=True)
    (folder.parent / "ICON.BMP").write_bytes(b"BM icon")
    (folder / "diag.bin").write_bytes(b"diag " + name.encode() + b" " + version.encode())
    (folder / "data.bin").write_bytes(os.urandom(4096))
    subprocess.run([str(BIN / "updatezantor-pack"), "--lang", language.lower(), "--info",
                    name.capitalize(), str(tree), str(out)], check=True)


def main():
    failures = []
    passed = 0
    with tempfile.TemporaryDirectory() as temp:
        work = Path(temp)
        card = work / "card"
        make_card(card, "ZT2024000815")
        local = work / "local"
        local.mkdir()
        make_package(work, "benz", "V10.00", "EN", local / "benz_V10.00_EN.zip")
        (work / "empty").mkdir()
        served = work / "served"
        served.mkdir()
        make_package(work, "audi", "V2.00", "EN", served / "audi_V2.00_EN.zip")
        accounts = work / "accounts"
        accounts.write_text("mechanic:secret-password:*\n")
        home = work / "home"
        home.mkdir()

        server = subprocess.Popen(
            [str(BIN / "updatezantor-server"), "--port", "0", "--packages", str(served),
             "--accounts", str(accounts)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            address = server.stdout.readline().split()[-1]
            env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
                       XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
                       UPDATEZANTOR_MEDIA=str(card), UPDATEZANTOR_SERVER=address,
                       LANG="C.UTF-8", DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + str(work / "nobus"))
            login = ["--user", "mechanic", "--password-stdin"]
            # (name, arguments, schema, stdin, expected status); the cases run in
            # order, so the delete finds what the install put on the card.
            cases = [
                ("media", ["media"], "media", None, 0),
                ("inventory", ["inventory"], "inventory", None, 0),
                ("inventory of an unknown serial", ["inventory", "--serial", "ZT0"], "error",
                 None, 1),
                ("local scan", ["local", "scan", str(local)], "local-scan", None, 0),
                ("local scan of a missing folder", ["local", "scan", str(work / "none")],
                 "error", None, 1),
                ("local install", ["local", "install", str(local)], "local-install", None, 0),
                ("local install of an empty folder", ["local", "install", str(work / "empty")],
                 "error", None, 1),
                ("online check", ["online", "check", *login], "online-check",
                 "secret-password\n", 0),
                ("online check, refused", ["online", "check", *login], "error",
                 "wrong-password\n", 1),
                ("online update", ["online", "update", "--all", *login], "online-update",
                 "secret-password\n", 0),
                ("online update, refused", ["online", "update", "--all", *login], "error",
                 "wrong-password\n", 1),
                ("delete", ["delete", "--yes", "benz/V10.00/EN"], "delete", None, 0),
                ("delete of what is not there", ["delete", "--yes", "kia/V1.00/EN"], "error",
                 None, 1),
                ("a malformed delete", ["delete", "--yes", "kia"], "error", None, 2),
                ("eject without UDisks2", ["eject"], "eject", None, 1),
                ("history", ["history"], "history", None, 0),
                ("history of one card since a day", ["history", "--serial", "ZT2024000815",
                                                      "--since", "2000-01-01"], "history",
                 None, 0),
                ("history with a bad date", ["history", "--since", "soon"], "error", None, 2),
                ("a bad command line", ["inventory", "--no-such-option"], "error", None, 2),
            ]
            for name, arguments, schema_name, stdin, status in cases:
                run = subprocess.run([CLI, "--json", *arguments], input=stdin or "",
                                     capture_output=True, text=True, env=env, timeout=120)
                problem = None
                try:
                    value = json.loads(run.stdout)
                    jsonschema.validate(value, schema(schema_name))
                    if schema_name == "error" and not run.stderr.strip():
                        problem = "no plain message on stderr"
                except (ValueError, jsonschema.ValidationError) as error:
                    problem = f"{type(error).__name__}: {str(error).splitlines()[0]}"
                if run.returncode != status:
                    problem = f"exit status {run.returncode}, expected {status}"
                if problem:
                    failures.append(f"{name}: {problem}\n  stdout: {run.stdout!r}\n"
                                    f"  stderr: {run.stderr!r}")
                else:
                    passed += 1
        finally:
            server.terminate()
            server.wait()
    for failure in failures:
        print("FAIL:", failure)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
