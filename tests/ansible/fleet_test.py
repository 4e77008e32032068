#!/usr/bin/env python3
"""The Ansible role (ansible/update.yml) rolled out on fleets of simulated servers.

Every server is this machine (ansible_connection=local) with a controller of
its own: the server's kvxflash_command is a small script that runs the tool
under the simulator's launcher on the server's ROM file, kept between runs,
with one trace per run, and logs the arguments of every run. The tests look
at what a rollout leaves behind: the ROM files, the backups on the control
node, the runs and their traces, and Ansible's recap.

  fleet_test.py --kvxsim PATH --kvxflash PATH --playbook PATH --work DIR
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest
from dataclasses import dataclass, field
from pathlib import Path

ARGS = argparse.Namespace()

IMAGE_PCI = "1D0F:4A21"
OTHER_PCI = "1D0F:4A22"
ROM_SIZE = 64 * 1024  # what a backup holds, and the images here
LOCK_MESSAGE = "Another kvxflash is running on this driver; try again when it has finished."

# Chip identification is a few command cycles at the command addresses; it
# changes nothing in the chip. Anything else written to a ROM is a program or
# erase command, or data.
COMMAND_ADDRESSES = {0x5555, 0x2AAA, 0x555, 0x2AA}
IDENTIFICATION_BYTES = {"AA", "55", "80", "90", "60", "F0"}

ROM_WRITE = re.compile(r" code=0xFF66 controller=\d+ address=0x([0-9A-Fa-f]+) direction=write "
                       r"length=\d+ data=([0-9A-Fa-f]+) ")
RECAP_LINE = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)\s+"
                        r"skipped=(\d+)\s+rescued=(\d+)\s+ignored=(\d+)\s*$", re.M)
BACKUP_NAME = re.compile(r"^(\S+)-\d{8}-\d{6}\.rom$")
PLAY_TITLE = "PLAY [Update the BIOS of the RAID controllers with kvxflash]"


def sample_rom(path, *options):
    subprocess.run([ARGS.kvxsim, "sample-rom", *options, str(path)], check=True)
    return Path(path).read_bytes()


@dataclass
class Server:
    """A server as a test sets it up."""
    name: str
    rom: bytes | None  # its controller's ROM file; None: an erased chip
    launcher_options: list = field(default_factory=list)  # --chip, --pci-id, --scenario
    locked_runs: int = 0  # its first runs are turned away by "another kvxflash"


@dataclass
class ToolRun:
    mode: str  # --verify, --check, --backup, or flash
    path: Path  # the file it was given
    trace: Path


def rom_writes(trace):
    return [(int(address, 16), data) for address, data in ROM_WRITE.findall(trace.read_text())]


def beyond_identification(writes):
    return [(a, d) for a, d in writes if a not in COMMAND_ADDRESSES or d not in IDENTIFICATION_BYTES]


class SimulatedServer:
    def __init__(self, folder, server):
        self.name = server.name
        self.folder = folder
        self.rom_file = folder / "rom.bin"
        folder.mkdir(parents=True)
        if server.rom is not None:
            self.rom_file.write_bytes(server.rom)
        self.initial_rom = server.rom
        (folder / "runs").touch()
        launch = " ".join(shlex.quote(str(w)) for w in [ARGS.kvxsim, *server.launcher_options])
        here = shlex.quote(str(folder))
        self.command = folder / "kvxflash"
        self.command.write_text(f"""#!/bin/sh
# Simulated server {server.name}: the tool under the simulator, its
# controller's ROM kept in rom.bin, one trace per run, every run logged.
n=$(($(wc -l < {here}/runs) + 1))
printf '%s\\n' "$*" >> {here}/runs
if [ "$n" -le {server.locked_runs} ]; then
    # Another run holds the driver: the tool's answer, nothing sent.
    echo {shlex.quote(LOCK_MESSAGE)} >&2
    exit 255
fi
exec {launch} --rom {here}/rom.bin --trace {here}/trace."$n" -- {shlex.quote(ARGS.kvxflash)} "$@"
""")
        self.command.chmod(0o755)

    def runs(self):
        lines = (self.folder / "runs").read_text().splitlines()
        runs = []
        for n, line in enumerate(lines, start=1):
            words = line.split()
            mode = words[0] if words[0].startswith("--") else "flash"
            runs.append(ToolRun(mode, Path(words[-1]), self.folder / f"trace.{n}"))
        return runs

    def modes(self):
        return [run.mode for run in self.runs()]

    def rom(self):
        return self.rom_file.read_bytes() if self.rom_file.exists() else None


@dataclass
class PlaybookRun:
    status: int
    output: str
    recap: dict  # host -> {"ok": n, "changed": n, "failed": n, ...}

    def outcomes(self):
        """(changed, failed) of every host in the recap."""
        return {host: (counts["changed"], counts["failed"]) for host, counts in self.recap.items()}

    def failure_of(self, host):
        """The message that stopped the host: its last error."""
        errors = [line for line in self.output.splitlines() if line.startswith(f"fatal: [{host}]")]
        return errors[-1] if errors else None


class Fleet:
    """Simulated servers with an inventory, and the playbook run on them."""

    def __init__(self, name, image_file, servers):
        self.root = Path(ARGS.work) / name
        self.servers = {s.name: SimulatedServer(self.root / s.name, s) for s in servers}
        self.image_file = image_file
        self.backups = self.root / "backups"
        self.tmp = self.root / "tmp"
        self.tmp.mkdir()
        lines = ["[fleet]"]
        lines += [f"{s.name} kvxflash_command={s.command}" for s in self.servers.values()]
        lines += ["[fleet:vars]", "ansible_connection=local",
                  "ansible_python_interpreter={{ ansible_playbook_python }}"]
        self.inventory = self.root / "inventory"
        self.inventory.write_text("\n".join(lines) + "\n")
        self.env = self.environment()

    def __getitem__(self, name):
        return self.servers[name]

    def play(self, *options, **variables):
        extra = {"kvxflash_image": str(self.image_file), "kvxflash_backup_dir": str(self.backups),
                 "kvxflash_lock_delay": 0, **variables}
        result = subprocess.run(
            [ARGS.ansible_playbook, "-i", str(self.inventory), ARGS.playbook, "-e", json.dumps(extra),
             *options],
            cwd=self.root, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, timeout=600)
        recap = {m[0]: dict(zip(("ok", "changed", "unreachable", "failed", "skipped", "rescued",
                                 "ignored"), map(int, m[1:])))
                 for m in RECAP_LINE.findall(result.stdout)}
        return PlaybookRun(result.returncode, result.stdout, recap)

    def environment(self):
        # Only this test's settings: no configuration, collection or
        # temporary folder of the machine's, so that a role needing more
        # than ansible-core fails here. The servers' temporary folders (and
        # the simulator's sandboxes) go to tmp/, which must end up empty.
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        home = self.root / "home"
        home.mkdir(exist_ok=True)
        (self.root / "ansible.cfg").write_text("")
        (self.root / "collections").mkdir(exist_ok=True)
        env.update({
            "HOME": str(home),
            "TMPDIR": str(self.tmp),
            "LC_ALL": "C.UTF-8",
            "ANSIBLE_CONFIG": str(self.root / "ansible.cfg"),
            "ANSIBLE_LOCAL_TEMP": str(home / "local-tmp"),
            "ANSIBLE_REMOTE_TEMP": str(home / "remote-tmp"),
            "ANSIBLE_COLLECTIONS_PATH": str(self.root / "collections"),
            "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "False",
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_STDOUT_CALLBACK": "default",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_PIPELINING": "1",
        })
        return env

    def backup_files(self):
        if not self.backups.exists():
            return {}
        # By host; a name of another form stands for itself, and fails the comparisons.
        return {(m[1] if (m := BACKUP_NAME.match(p.name)) else p.name): p
                for p in sorted(self.backups.iterdir())}


def erased(size):
    return b"\xff" * size


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(ARGS.work)
        cls.image_file = work / "image.rom"
        cls.image = sample_rom(cls.image_file)
        # Another, smaller option ROM, in a chip otherwise erased.
        cls.old_rom = sample_rom(work / "old.rom", "--size", "32768") + erased(ROM_SIZE - 32768)
        cls.read_fault = work / "read-fault.json"
        cls.read_fault.write_text(json.dumps(
            {"faults": [{"type": "fail_read", "controller": 0, "address": "0x8000"}]}))
        # A cell of the chip that never takes its byte: the write fails.
        cls.bad_page = work / "bad-page.json"
        cls.bad_page.write_text(json.dumps(
            {"faults": [{"type": "bad_page", "controller": 0, "address": "0x1234"}]}))
        cls.not_a_folder = work / "not-a-folder"
        cls.not_a_folder.write_text("")

    def fleet(self, name, servers):
        return Fleet(name, self.image_file, servers)

    def assert_holds_image(self, fleet, name):
        rom = fleet[name].rom()
        self.assertEqual(rom[:ROM_SIZE], self.image, name)
        self.assertEqual(rom[ROM_SIZE:], erased(len(rom) - ROM_SIZE), name)

    def assert_untouched(self, fleet, name):
        # The simulator pads a ROM file to the chip's size on the first run.
        rom = fleet[name].rom()
        initial = fleet[name].initial_rom or b""
        self.assertEqual(rom[:len(initial)], initial, name)
        self.assertEqual(rom[len(initial):], erased(len(rom) - len(initial)), name)

    def assert_wrote_nothing(self, server, runs):
        # --verify and --backup only read; --check identifies the chip.
        for run in runs:
            writes = rom_writes(run.trace)
            if run.mode == "--check":
                self.assertEqual(beyond_identification(writes), [], f"{server.name} {run.mode}")
            else:
                self.assertEqual(writes, [], f"{server.name} {run.mode}")

    def assert_clean(self, fleet, result):
        # Every server's temporary folder removed, with the image and the
        # backup in it; the playbook itself raised no warning.
        self.assertEqual(list(fleet.tmp.iterdir()), [])
        self.assertNotIn("WARNING]", result.output)

    def first_fleet(self, name):
        return self.fleet(name, [
            Server("srv1", self.old_rom),
            Server("srv2", self.image),
            Server("srv3", self.old_rom, ["--pci-id", OTHER_PCI]),
            Server("srv4", self.old_rom),
        ])

    def test_rollout_stops_at_the_first_server_refused(self):
        fleet = self.first_fleet("rollout")

        result = fleet.play()

        self.assertNotEqual(result.status, 0, result.output)
        self.assertEqual(result.outcomes(),
                         {"srv1": (1, 0), "srv2": (0, 0), "srv3": (0, 1)}, result.output)

        srv1 = fleet["srv1"]
        self.assertEqual(srv1.modes(), ["--verify", "--check", "--backup", "flash", "--verify"])
        self.assert_holds_image(fleet, "srv1")
        self.assert_wrote_nothing(srv1, [r for r in srv1.runs() if r.mode != "flash"])
        # The same reading of the traces finds the flash's own writes: the
        # runs above wrote nothing, rather than went unseen.
        flash = next(r for r in srv1.runs() if r.mode == "flash")
        self.assertNotEqual(beyond_identification(rom_writes(flash.trace)), [])
        backups = fleet.backup_files()
        self.assertEqual(list(backups), ["srv1"])
        self.assertEqual(backups["srv1"].read_bytes(), self.old_rom)
        # One temporary folder on the server for the image and the backup.
        self.assertEqual({r.path.parent for r in srv1.runs()}, {srv1.runs()[0].path.parent})

        self.assertEqual(fleet["srv2"].modes(), ["--verify"])
        self.assertEqual(rom_writes(fleet["srv2"].runs()[0].trace), [])
        self.assert_untouched(fleet, "srv2")

        srv3 = fleet["srv3"]
        self.assertEqual(srv3.modes(), ["--verify", "--check"])
        self.assert_wrote_nothing(srv3, srv3.runs())
        self.assert_untouched(fleet, "srv3")
        self.assertIn(f"Controller 0: PCI {OTHER_PCI}, flash chip not identified: would not be flashed: "
                      f"the image is for PCI {IMAGE_PCI}", result.failure_of("srv3"))

        self.assertEqual(fleet["srv4"].modes(), [])
        self.assertEqual(list(fleet["srv4"].folder.glob("trace.*")), [])
        self.assertEqual(fleet["srv4"].rom(), self.old_rom)
        self.assert_clean(fleet, result)

    def test_check_mode_writes_nothing_and_names_the_servers_to_write(self):
        fleet = self.first_fleet("check-mode")

        result = fleet.play("--check")

        # The recap of the rollout itself: srv1 would be written, and the
        # rollout would stop at srv3.
        self.assertNotEqual(result.status, 0, result.output)
        self.assertEqual(result.outcomes(), {"srv1": (1, 0), "srv2": (0, 0), "srv3": (0, 1)},
                         result.output)
        self.assertIn("kvxflash --check refuses this server", result.failure_of("srv3"))
        for name, modes in [("srv1", ["--verify", "--check"]), ("srv2", ["--verify"]),
                            ("srv3", ["--verify", "--check"]), ("srv4", [])]:
            server = fleet[name]
            self.assertEqual(server.modes(), modes, name)
            self.assert_wrote_nothing(server, server.runs())
            self.assert_untouched(fleet, name)
        self.assertEqual(fleet.backup_files(), {})
        self.assert_clean(fleet, result)

    def test_a_second_run_changes_nothing(self):
        fleet = self.fleet("second-run", [
            Server("page-chip", self.old_rom, ["--chip", "WINBOND W29C020C"]),
            Server("erased-chip", None, ["--chip", "AMD29F010"]),
            # Turned away twice by another kvxflash: waited for, then updated.
            Server("busy-driver", self.old_rom, [], locked_runs=2),
        ])

        first = fleet.play(kvxflash_serial=2)

        self.assertEqual(first.status, 0, first.output)
        self.assertEqual(first.output.count(PLAY_TITLE), 2, "two batches: two servers, then one")
        self.assertEqual(first.outcomes(),
                         {"page-chip": (1, 0), "erased-chip": (1, 0), "busy-driver": (1, 0)},
                         first.output)
        self.assertEqual(fleet["busy-driver"].modes(),
                         ["--verify"] * 3 + ["--check", "--backup", "flash", "--verify"])
        for name in fleet.servers:
            self.assert_holds_image(fleet, name)
        backups = fleet.backup_files()
        self.assertEqual(backups["page-chip"].read_bytes(), self.old_rom)
        self.assertEqual(backups["erased-chip"].read_bytes(), erased(ROM_SIZE))
        self.assertEqual(backups["busy-driver"].read_bytes(), self.old_rom)
        self.assert_clean(fleet, first)

        runs_before = {name: len(server.runs()) for name, server in fleet.servers.items()}
        roms_before = {name: server.rom() for name, server in fleet.servers.items()}
        second = fleet.play(kvxflash_serial=2)

        self.assertEqual(second.status, 0, second.output)
        self.assertEqual(second.outcomes(),
                         {"page-chip": (0, 0), "erased-chip": (0, 0), "busy-driver": (0, 0)},
                         second.output)
        for name, server in fleet.servers.items():
            new_runs = server.runs()[runs_before[name]:]
            self.assertEqual([r.mode for r in new_runs], ["--verify"], name)
            self.assertEqual(rom_writes(new_runs[0].trace), [], name)
            self.assertEqual(server.rom(), roms_before[name], name)
        self.assertEqual(fleet.backup_files(), backups)
        self.assert_clean(fleet, second)

    def test_a_refused_server_stops_its_batch_and_the_batches_after_it(self):
        fleet = self.fleet("batch", [
            Server("refused", self.old_rom, ["--pci-id", OTHER_PCI]),
            Server("same-batch", self.old_rom),
            Server("next-batch", self.old_rom),
        ])

        result = fleet.play(kvxflash_serial=2)

        self.assertNotEqual(result.status, 0, result.output)
        # The other server of the batch is stopped by the play, not failed by
        # a task of its own.
        self.assertEqual(result.outcomes(), {"refused": (0, 1), "same-batch": (0, 0)}, result.output)
        # The servers of a batch take each step together: the other one was
        # checked too, and stopped before its backup.
        self.assertEqual(fleet["refused"].modes(), ["--verify", "--check"])
        self.assertEqual(fleet["same-batch"].modes(), ["--verify", "--check"])
        self.assertEqual(fleet["next-batch"].modes(), [])
        for name, server in fleet.servers.items():
            self.assert_wrote_nothing(server, server.runs())
            self.assert_untouched(fleet, name)
        self.assertEqual(fleet.backup_files(), {})
        self.assertFalse(fleet["refused"].runs()[0].path.parent.exists())

    def test_a_failed_write_is_no_change_and_names_the_backup(self):
        fleet = self.fleet("failed-write", [
            Server("bad-cell", self.old_rom, ["--scenario", self.bad_page]),
        ])

        result = fleet.play()

        self.assertNotEqual(result.status, 0, result.output)
        self.assertEqual(result.outcomes(), {"bad-cell": (0, 1)}, result.output)
        self.assertEqual(fleet["bad-cell"].modes(), ["--verify", "--check", "--backup", "flash"])
        backups = fleet.backup_files()
        self.assertEqual(backups["bad-cell"].read_bytes(), self.old_rom)
        failure = result.failure_of("bad-cell")
        self.assertIn("Do not reboot it", failure)
        self.assertIn(f"kvxflash with the backup {backups['bad-cell']}", failure)
        self.assertIn("failed to flash BIOS", failure)
        self.assert_clean(fleet, result)

    def test_a_server_is_stopped_before_any_write(self):
        # (server, variables, the runs of the tool, words of the failure)
        cases = [
            # Another kvxflash holds the driver throughout: the run is tried
            # again kvxflash_lock_retries times, then the server fails.
            (Server("driver-held", self.old_rom, locked_runs=100), {"kvxflash_lock_retries": 2},
             ["--verify"] * 3, LOCK_MESSAGE),
            # The ROM cannot be read: the backup fails on the server.
            (Server("rom-unreadable", self.old_rom, ["--scenario", self.read_fault]), {},
             ["--verify", "--check", "--backup"], "Read EPROM 512 byte(s) at 0x8000 ERROR!"),
            # The backup cannot be stored on the control node.
            (Server("backup-dir-unusable", self.old_rom),
             {"kvxflash_backup_dir": str(self.not_a_folder / "backups")},
             ["--verify", "--check", "--backup"], str(self.not_a_folder)),
        ]
        for server, variables, modes, message in cases:
            with self.subTest(server.name):
                fleet = self.fleet(server.name, [server])

                result = fleet.play(**variables)

                self.assertNotEqual(result.status, 0, result.output)
                self.assertEqual(result.outcomes(), {server.name: (0, 1)}, result.output)
                simulated = fleet[server.name]
                self.assertEqual(simulated.modes(), modes)
                self.assert_wrote_nothing(simulated, [r for r in simulated.runs() if r.trace.exists()])
                self.assert_untouched(fleet, server.name)
                self.assertIn(message, result.failure_of(server.name))
                self.assertEqual(fleet.backup_files(), {})
                self.assert_clean(fleet, result)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kvxsim", required=True)
    parser.add_argument("--kvxflash", required=True)
    parser.add_argument("--playbook", required=True)
    parser.add_argument("--work", required=True, help="scratch folder, emptied first")
    parser.add_argument("--ansible-playbook", default=shutil.which("ansible-playbook"))
    args, rest = parser.parse_known_args()
    if not args.ansible_playbook or not os.access(args.ansible_playbook, os.X_OK):
        sys.exit("ansible-playbook not found: install Debian's ansible-core (tools/deps.sh test does)")
    for name in ("kvxsim", "kvxflash", "playbook", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    vars(ARGS).update(vars(args))
    shutil.rmtree(args.work, ignore_errors=True)
    Path(args.work).mkdir(parents=True)
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    if program.result.wasSuccessful():
        shutil.rmtree(args.work)  # the flash traces are tens of megabytes each
    else:
        print(f"fleet left in {args.work}")
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
