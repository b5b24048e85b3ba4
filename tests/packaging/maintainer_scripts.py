#!/usr/bin/env python3
"""Checks the package's maintainer scripts against what debhelper would write for the unit.

dh_installsystemd (Debian's debhelper) is run at test time on the unit, in a scratch debian/
tree, with the options of the package's policy. Every block it generates must appear in our
script of the same name, line for line (comments, blank lines, indentation and the quoting of the
unit's name aside), and our scripts may run no systemd command of their own beyond those blocks.
A script that debhelper would write and the package lacks fails too.

Usage: maintainer_scripts.py [CONTROL_DIR [UNIT_FILE]]
  CONTROL_DIR: the folder with postinst, prerm and postrm (default: packaging/; scripts/package.sh
               passes the control area of the built .deb)
  UNIT_FILE:   the unit (default: packaging/notification-relay.service.in)
"""
import pathlib
import re
import subprocess
import sys
import tempfile

PACKAGE = "notification-relay"
UNIT = "notification-relay.service"

# The package's policy, as dh_installsystemd options: a first install neither enables nor starts
# the relay; an upgrade restarts it when it runs (try-restart after the new files are in place).
POLICY = ["--no-enable", "--no-start", "--restart-after-upgrade"]

# Which debhelper run each script must match. prerm is the one deliberate difference: with
# --no-start debhelper writes no prerm, so a removed relay would keep running from deleted files;
# ours stops it on removal, with the block debhelper writes for a service it does start.
SCRIPTS = {
    "postinst": POLICY,
    "postrm": POLICY,
    "prerm": ["--no-enable", "--restart-after-upgrade"],
}
MAINTAINER_SCRIPTS = ("preinst", "postinst", "prerm", "postrm")
SYSTEMD_COMMAND = re.compile(r"\b(systemctl|deb-systemd-helper|deb-systemd-invoke)\b")


def normalised(lines):
    """Statements only: no comments or blank lines, no indentation, the unit's name unquoted."""
    out = []
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        out.append(" ".join(line.replace(f"'{UNIT}'", UNIT).split()))
    return out


def debhelper_blocks(unit_text, options):
    """Runs dh_installsystemd with `options`; returns {script: [block, ...]}, each block a list
    of normalised lines."""
    with tempfile.TemporaryDirectory() as tmp:
        debian = pathlib.Path(tmp, "debian")
        debian.mkdir()
        (debian / "control").write_text(
            f"Source: {PACKAGE}\nMaintainer: test <test@example.org>\n"
            "Build-Depends: debhelper-compat (= 13)\n\n"
            f"Package: {PACKAGE}\nArchitecture: any\nDescription: test\n test\n")
        (debian / "changelog").write_text(
            f"{PACKAGE} (1.0) unstable; urgency=medium\n\n  * test\n\n"
            " -- test <test@example.org>  Tue, 15 Dec 2026 09:30:00 +0000\n")
        (debian / f"{PACKAGE}.service").write_text(unit_text)
        subprocess.run(["dh_installsystemd", *options], cwd=tmp, check=True)
        blocks = {}
        for script in MAINTAINER_SCRIPTS:
            files = [debian / ".debhelper" / "generated" / PACKAGE / f"{script}.service",
                     debian / f"{PACKAGE}.{script}.debhelper"]
            text = "".join(f.read_text() for f in files if f.exists())
            found = re.findall(r"^# Automatically added by dh_installsystemd.*?\n(.*?)"
                               r"^# End automatically added section", text, re.M | re.S)
            if found:
                blocks[script] = [normalised(b.splitlines()) for b in found]
        return blocks


def find_block(lines, block):
    for start in range(len(lines) - len(block) + 1):
        if lines[start:start + len(block)] == block:
            return start
    return -1


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    control = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "packaging"
    unit_file = (pathlib.Path(sys.argv[2]) if len(sys.argv) > 2
                 else root / "packaging" / "notification-relay.service.in")
    unit_text = unit_file.read_text().replace("@RELAY_UNIT_EXEC_START@",
                                              "/usr/sbin/notification-relay")

    runs = {}
    for options in SCRIPTS.values():
        runs.setdefault(tuple(options), debhelper_blocks(unit_text, options))

    faults = []
    for script in MAINTAINER_SCRIPTS:
        path = control / script
        ours = normalised(path.read_text().splitlines()) if path.exists() else None
        if script not in SCRIPTS:
            if script in runs[tuple(POLICY)]:
                faults.append(f"{script}: missing; debhelper writes one for this policy")
            elif ours is not None and any(SYSTEMD_COMMAND.search(line) for line in ours):
                faults.append(f"{script}: a systemd command where debhelper writes none")
            continue
        wanted = runs[tuple(SCRIPTS[script])].get(script, [])
        if ours is None:
            if wanted:
                faults.append(f"{script}: missing; debhelper writes one")
            continue
        before = len(faults)
        left = list(ours)
        for block in wanted:
            at = find_block(left, block)
            if at < 0:
                faults.append(f"{script}: lacks debhelper's block\n    " + "\n    ".join(block))
                continue
            del left[at:at + len(block)]
        for line in left:
            if SYSTEMD_COMMAND.search(line):
                faults.append(f"{script}: a systemd command outside debhelper's blocks: {line}")
        if len(faults) == before:
            options = " ".join(SCRIPTS[script])
            print(f"{script}: {len(wanted)} block(s) of dh_installsystemd {options}: present")

    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    print("maintainer scripts: every dh_installsystemd block present, no other systemd command")
    return 0


if __name__ == "__main__":
    sys.exit(main())
