#!/usr/bin/env python3
"""The Ansible role (ansible/update.yml) rolled out on fleets of simulated servers.

Every server is this machine (ansible_connection=local) with a controller of
its own: the server's kvxflash_command is a small script that runs the tool
under the simulator on the server's ROM file, through one sandbox kept for
the server's life (so that two runs at once meet the tool's own lock), with
one trace per run, and logs every run: its arguments, the rollout it belongs
to and when it started. Where a test asks, the command holds the driver's
lock while the tool runs ("another kvxflash"), gives a run faults of its
own, or stands for a command that does not pass the tool's JSON document
and exit status on as they are (a wrapper that drops --json or changes the
status, a kvxflash too old to know --json, one that crashed or was killed).
Each server has the folders a real one has to
itself: its Python (a wrapper) gives Ansible's modules and the tool a
temporary folder of the server's own. The tests look at what a rollout
leaves behind: the ROM files, the backups on the control node, the runs and
their traces, the servers' temporary folders, and Ansible's recap.

Two processes that meet (two rollouts at the driver, two removals of the
same leftovers) meet at named pipes: each waits until the other has come,
and a rollout that ends gives up the meetings it never came to.

  fleet_test.py --kvxsim PATH --kvxflash PATH --playbook PATH --work DIR

The same file is the servers' command (fleet_test.py serve FOLDER ROLLOUT
ARGS...) and what a scenario event runs to let a waiting run in
(fleet_test.py let-in FOLDER).
"""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path

ARGS = argparse.Namespace()

IMAGE_PCI = "1D0F:4A21"
OTHER_PCI = "1D0F:4A22"
ROM_SIZE = 64 * 1024  # what a backup holds, and the images here
LOCK_MESSAGE = "Another kvxflash is running on this driver; try again when it has finished."

# What a kvxflash that knows no --json answers it.
OLD_TOOL_REFUSAL = "kvxflash: unrecognized option '--json'\nUsage: kvxflash [-b backup-file] [bios-file]\n"

# Chip identification is a few command cycles at the command addresses; it
# changes nothing in the chip. Anything else written to a ROM is a program or
# erase command, or data.
COMMAND_ADDRESSES = {0x5555, 0x2AAA, 0x555, 0x2AA}
IDENTIFICATION_BYTES = {"AA", "55", "80", "90", "60", "F0"}
CHIP_ERASE = ["AA", "55", "80", "AA", "55", "10"]

ROM_WRITE = re.compile(r" code=0xFF66 controller=\d+ address=0x([0-9A-Fa-f]+) direction=write "
                       r"length=\d+ data=([0-9A-Fa-f]+) ")
REQUEST = re.compile(r"^request ", re.M)
RECAP_LINE = re.compile(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)\s+"
                        r"skipped=(\d+)\s+rescued=(\d+)\s+ignored=(\d+)\s*$", re.M)
BACKUP_NAME = re.compile(r"^(\S+)-\d{8}-\d{6}-\d+-\d+\.rom$")
PLAY_TITLE = "PLAY [Update the BIOS of the RAID controllers with kvxflash]"
UNTOUCHED = "The rollout stopped at a failure; servers never touched: "
# What the servers' Python loads first (PYTHONPATH): the removal meeting.
SERVER_PYTHON_PATH = Path(__file__).resolve().parent / "server_python"


def sample_rom(path, *options):
    subprocess.run([ARGS.kvxsim, "sample-rom", *options, str(path)], check=True)
    return Path(path).read_bytes()


@dataclass
class Server:
    """A server as a test sets it up."""
    name: str
    rom: bytes | None  # its controller's ROM file; None: an erased chip
    launcher_options: list = field(default_factory=list)  # --chip, --pci-id, --scenario
    turned_away: list = field(default_factory=list)  # its runs (1, 2...) that "another kvxflash" turns away
    # How its runs of one mode ("--verify", "--check", "--backup", "flash"),
    # or its n-th run ("5"), answer: {"json": "dropped" | "cut" | "unknown",
    # "status": n, "killed": signal, "faults": [...]}. dropped: the tool run
    # without --json; cut: half its document on standard output; unknown:
    # refused as a kvxflash without --json refuses it; status: the exit
    # status given in place of the tool's; killed: the command killed by
    # that signal once the tool has ended, before it passes anything on;
    # faults: the simulator's faults (scenario "faults") in that run alone.
    answers: dict = field(default_factory=dict)
    traced: bool = True  # its runs leave traces
    # Its flashes leave traces too: tens of megabytes, and seconds, each.
    # Off where the test reads none of them.
    flash_traced: bool = True


@dataclass
class ToolRun:
    mode: str  # --verify, --check, --backup, or flash
    path: Path  # the file it was given
    trace: Path
    rollout: str  # the command's name for the rollout that ran it ("" by default)
    start: int  # when it started, in nanoseconds


def rom_writes(trace):
    return [(int(address, 16), data) for address, data in ROM_WRITE.findall(trace.read_text())]


def beyond_identification(writes):
    return [(a, d) for a, d in writes if a not in COMMAND_ADDRESSES or d not in IDENTIFICATION_BYTES]


def chip_erases(trace):
    writes = rom_writes(trace)
    return sum(1 for i in range(len(writes) - len(CHIP_ERASE) + 1)
               if [d for _, d in writes[i:i + len(CHIP_ERASE)]] == CHIP_ERASE
               and all(a in COMMAND_ADDRESSES for a, _ in writes[i:i + len(CHIP_ERASE)]))


def without_json(args):
    return [arg for arg in args if arg != "--json"]


def mode_of(args):
    args = without_json(args)
    return args[0] if args[0].startswith("--") else "flash"


def rollout_name(pid):
    """What the role names the rollout run by process PID on this machine."""
    node = re.sub(r"[^A-Za-z0-9-]", "-", os.uname().nodename)
    start = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
    return f"{node}_{pid}_{start}"


# --- the servers' side: what runs in place of kvxflash ---------------------

@contextlib.contextmanager
def locked(path):
    with open(path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def meet(fifo, mode):
    """Waits for the other side of a meeting at a named pipe: opening one of
    its ends blocks until the other end is opened too. Fleet.give_up opens
    both, once a rollout has ended, and leaves a "gone" file beside them."""
    with open(fifo, mode):
        pass
    if (fifo.parent / "gone").exists():
        raise RuntimeError(f"the other side of {fifo} ended without coming there")


class ServerSide:
    """One run of a server's command: the sandbox, the log, the tool."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.config = json.loads((self.folder / "server.json").read_text())

    def sandbox(self):
        # Made at the first run, so that a server never run keeps its ROM
        # file as the test wrote it.
        kept = self.folder / "sandbox"
        if not kept.exists():
            made = subprocess.run(
                [self.config["kvxsim"], "--keep", *self.config["launcher_options"],
                 "--rom", str(self.folder / "rom.bin"), "--", "/bin/true"],
                env={**os.environ, "TMPDIR": str(self.folder)}, stderr=subprocess.PIPE, text=True,
                check=True)
            kept.write_text(re.search(r"sandbox kept in (\S+)", made.stderr)[1])
        return Path(kept.read_text())

    def runs(self):
        return [json.loads(line) for line in (self.folder / "runs").read_text().splitlines()]

    def run_tool(self, rollout, args, scenario=None):
        with locked(self.folder / "runs.lock"):
            n = len(self.runs()) + 1
            with open(self.folder / "runs", "a") as log:
                log.write(json.dumps({"rollout": rollout, "args": args, "start": time.time_ns()}) + "\n")
            root = self.sandbox()
        answers = self.config["answers"]
        answer = answers.get(str(n), answers.get(mode_of(args), {}))
        if answer.get("json") == "unknown" and "--json" in args:
            sys.stderr.write(OLD_TOOL_REFUSAL)
            return 255
        if answer.get("json") == "dropped":
            args = without_json(args)
        if "faults" in answer:
            scenario = self.faulty_scenario(n, scenario or root / "scenario.json", answer["faults"])
        env = {k: v for k, v in os.environ.items() if not k.startswith("KVXSIM_")}
        env.update({"LD_PRELOAD": self.config["library"], "KVXSIM_ROOT": str(root),
                    "KVXSIM_SCENARIO": str(scenario or root / "scenario.json")})
        if self.config["traced"] and (self.config["flash_traced"] or mode_of(args) != "flash"):
            trace = self.folder / f"trace.{n}"
            trace.write_bytes(b"")
            env["KVXSIM_TRACE"] = str(trace)
        with contextlib.ExitStack() as held:
            if n in self.config["turned_away"]:
                # Another run holds the driver: the tool's own lock turns
                # this one away, and nothing is sent.
                for node in sorted((root / "proc" / "scsi").glob("*/*")):
                    held.enter_context(locked(node))
            run = subprocess.run([self.config["kvxflash"], *args], env=env, stdout=subprocess.PIPE)
        if "killed" in answer:
            os.kill(os.getpid(), answer["killed"])
        stdout = run.stdout
        if answer.get("json") == "cut":
            stdout = stdout[:len(stdout) // 2]
        sys.stdout.buffer.write(stdout)
        sys.stdout.flush()
        if "status" in answer:
            return answer["status"]
        return run.returncode if run.returncode >= 0 else 128 - run.returncode

    def serve(self, rollout, args):
        overlap = self.config.get("overlap")
        if overlap is None:
            # Two rollouts on one server take turns: only a test's overlap
            # (below) lets two runs meet at the driver.
            with locked(self.folder / "one-at-a-time.lock"):
                return self.run_tool(rollout, args)
        if rollout == overlap["turned_away"]:
            with locked(self.folder / "runs.lock"):  # the other rollout's runs are logged meanwhile
                own = 1 + sum(1 for run in self.runs() if run["rollout"] == rollout)
            if own == overlap["at_run"]:
                # Held until the other rollout's flash holds the driver, and
                # let in while it does: the tool's lock turns this run away.
                meet(self.folder / "at-step", "w")
                meet(self.folder / "go", "r")
                status = self.run_tool(rollout, args)
                meet(self.folder / "done", "w")
                return status
        scenario = None
        if rollout == overlap["flasher"] and mode_of(args) == "flash":
            meet(self.folder / "at-step", "r")
            scenario = self.flash_scenario(overlap["request"])
        # Every other run waits for the one before it to end: only the run
        # let in above meets another at the driver.
        with locked(self.folder / "one-at-a-time.lock"):
            return self.run_tool(rollout, args, scenario)

    def faulty_scenario(self, n, scenario, faults):
        setup = json.loads(Path(scenario).read_text())
        setup["faults"] = setup.get("faults", []) + faults
        path = self.folder / f"scenario.{n}.json"
        path.write_text(json.dumps(setup))
        return path

    def flash_scenario(self, request):
        scenario = json.loads((self.sandbox() / "scenario.json").read_text())
        scenario["events"] = [{
            "request": request,
            "run": [sys.executable, os.path.abspath(__file__), "let-in", str(self.folder)],
            "env": {name: None for name in ("LD_PRELOAD", "KVXSIM_ROOT", "KVXSIM_SCENARIO",
                                            "KVXSIM_TRACE", "KVXSIM_SUMMARY")},
        }]
        path = self.folder / "flash-scenario.json"
        path.write_text(json.dumps(scenario))
        return path

    def let_in(self):
        meet(self.folder / "go", "w")
        meet(self.folder / "done", "r")


# --- the test's side ---------------------------------------------------------

class SimulatedServer:
    def __init__(self, folder, server, tmp=None):
        self.name = server.name
        self.folder = folder
        self.rom_file = folder / "rom.bin"
        folder.mkdir(parents=True)
        # Its temporary folder, where the role puts its own: one of its own,
        # unless the test has two hosts share one.
        self.tmp = tmp or folder / "tmp"
        self.tmp.mkdir(exist_ok=True)
        self.python = folder / "python"
        self.python.write_text(f"""#!/bin/sh
# The Python of simulated server {self.name}, with its own temporary folder.
TMPDIR={shlex.quote(str(self.tmp))} FLEET_SERVER={shlex.quote(str(folder))} \\
PYTHONPATH={shlex.quote(str(SERVER_PYTHON_PATH))} exec {shlex.quote(sys.executable)} "$@"
""")
        self.python.chmod(0o755)
        self.pipes = []  # where its runs meet others'
        if server.rom is not None:
            self.rom_file.write_bytes(server.rom)
        self.initial_rom = server.rom
        (folder / "runs").touch()
        self.config = {
            "kvxsim": ARGS.kvxsim,
            "library": str(Path(ARGS.kvxsim).parent / "libkvxsim.so"),
            "kvxflash": ARGS.kvxflash,
            "launcher_options": [str(option) for option in server.launcher_options],
            "turned_away": list(server.turned_away),
            "answers": server.answers,
            "traced": server.traced,
            "flash_traced": server.flash_traced,
        }
        self.write_config()
        self.command = self.command_for("")

    def write_config(self):
        (self.folder / "server.json").write_text(json.dumps(self.config))

    def command_for(self, rollout):
        """The server's command for one rollout, which its runs are logged under."""
        command = self.folder / ("kvxflash-" + rollout if rollout else "kvxflash")
        command.write_text(f"""#!/bin/sh
# Simulated server {self.name}: the tool under the simulator, its
# controller's ROM kept in rom.bin, one trace per run, every run logged.
exec {shlex.quote(sys.executable)} {shlex.quote(os.path.abspath(__file__))} serve \
    {shlex.quote(str(self.folder))} {shlex.quote(rollout)} "$@"
""")
        command.chmod(0o755)
        return command

    def overlap(self, flasher, turned_away, at_run, request=2000):
        """Two rollouts meet at the driver: the at_run-th run of turned_away
        waits until the flash of flasher has sent `request` requests, and is
        let in then, while that flash holds the driver."""
        self.config["overlap"] = {"flasher": flasher, "turned_away": turned_away, "at_run": at_run,
                                  "request": request}
        self.write_config()
        for name in ("at-step", "go", "done"):
            os.mkfifo(self.folder / name)
            self.pipes.append(self.folder / name)

    def removal_meeting(self, leftover, meeting):
        """The first of two removals of leftover (a folder) that reaches an
        entry in it waits there, its look at the folder taken, until the
        other one has removed it all: both remove it at the same moment, and
        the first finds each entry gone. meeting: a folder that the two
        removers' servers (or the two rollouts' runs) share."""
        meeting.mkdir(exist_ok=True)
        if not (meeting / "removed").exists():
            os.mkfifo(meeting / "removed")
        self.pipes.append(meeting / "removed")
        self.config["removal_meeting"] = {"leftover": str(leftover), "folder": str(meeting)}
        self.write_config()

    def repair(self):
        """The faulty part replaced: the controller's faults are gone from its sandbox."""
        scenario = ServerSide(self.folder).sandbox() / "scenario.json"
        setup = json.loads(scenario.read_text())
        setup.pop("faults", None)
        scenario.write_text(json.dumps(setup))

    def runs(self, rollout=None):
        runs = []
        for n, run in enumerate(ServerSide(self.folder).runs(), start=1):
            args = run["args"]
            runs.append(ToolRun(mode_of(args), Path(without_json(args)[-1]), self.folder / f"trace.{n}",
                                run["rollout"], run["start"]))
        return [run for run in runs if rollout is None or run.rollout == rollout]

    def modes(self, rollout=None):
        return [run.mode for run in self.runs(rollout)]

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

    def untouched(self):
        """The servers the closing line names as never touched (None: no
        such line), which must be the output's last."""
        lines = self.output.rstrip("\n").splitlines()
        named = [line for line in lines if line.startswith(UNTOUCHED)]
        if not named:
            return None
        assert named == lines[-1:], f"the output does not end with its one line of {UNTOUCHED!r}"
        names = lines[-1][len(UNTOUCHED):]
        return [] if names == "none" else names.split(", ")

    def failure_of(self, host):
        """The message that stopped the host: its last error."""
        errors = [line for line in self.output.splitlines() if line.startswith(f"fatal: [{host}]")]
        return errors[-1] if errors else None

    def failure_lines(self, host):
        """The lines of the message that stopped the host, as the role wrote them."""
        failure = self.failure_of(host)
        assert failure is not None, f"{host} did not fail"
        message = json.loads(failure.split(" => ", 1)[1])["msg"]
        return message if isinstance(message, list) else [message]


class Rollout:
    """A running ansible-playbook. Its output goes to a file, which it never
    waits for, whoever is waiting for another rollout meanwhile."""

    def __init__(self, process, output):
        self.process = process
        self.output = output

    def result(self):
        self.process.wait()
        output = self.output.read_text()
        recap = {m[0]: dict(zip(("ok", "changed", "unreachable", "failed", "skipped", "rescued",
                                 "ignored"), map(int, m[1:])))
                 for m in RECAP_LINE.findall(output)}
        return PlaybookRun(self.process.returncode, output, recap)


class Fleet:
    """Simulated servers with an inventory, and the playbook run on them."""

    def __init__(self, name, image_file, servers, shared_tmp=()):
        """shared_tmp: names of servers that share one temporary folder."""
        self.root = Path(ARGS.work) / name
        self.root.mkdir(parents=True)
        self.shared_tmp = self.root / "shared-tmp"
        self.servers = {s.name: SimulatedServer(self.root / s.name, s,
                                                self.shared_tmp if s.name in shared_tmp else None)
                        for s in servers}
        self.image_file = image_file
        self.backups = self.root / "backups"
        # The control node's own temporary folder.
        self.tmp = self.root / "tmp"
        self.tmp.mkdir()
        self.given_up = {}  # the meetings' pipes, held open once a rollout has ended
        self.rollouts = 0
        lines = ["[fleet]"]
        lines += [f"{s.name} kvxflash_command={s.command} ansible_python_interpreter={s.python} "
                  f"ansible_remote_tmp={s.folder / 'remote-tmp'}" for s in self.servers.values()]
        lines += ["[fleet:vars]", "ansible_connection=local"]
        self.inventory = self.root / "inventory"
        self.inventory.write_text("\n".join(lines) + "\n")
        self.env = self.environment()

    def __getitem__(self, name):
        return self.servers[name]

    def play(self, *options, **variables):
        return self.finish(self.start(*options, **variables))[0]

    def start(self, *options, **variables):
        """The playbook started, to be waited for (finish)."""
        extra = {"kvxflash_image": str(self.image_file), "kvxflash_backup_dir": str(self.backups),
                 "kvxflash_lock_delay": 0, **variables}
        self.rollouts += 1
        output = self.root / f"rollout.{self.rollouts}.out"
        with open(output, "w") as out:
            return Rollout(subprocess.Popen(
                [ARGS.ansible_playbook, "-i", str(self.inventory), ARGS.playbook, "-e", json.dumps(extra),
                 *options],
                cwd=self.root, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT), output)

    def finish(self, *rollouts):
        """The results of rollouts, once all have ended. As soon as one ends,
        the meetings that no one came to are given up: it will come to none."""
        ended = []
        condition = threading.Condition()

        def wait_for(rollout):
            rollout.process.wait()
            with condition:
                ended.append(rollout)
                condition.notify()

        for rollout in rollouts:
            threading.Thread(target=wait_for, args=(rollout,), daemon=True).start()
        seen = 0
        with condition:
            while seen < len(rollouts):
                condition.wait_for(lambda: len(ended) > seen)
                seen = len(ended)
                self.give_up()
        return [rollout.result() for rollout in rollouts]

    def give_up(self):
        # Held open at both ends, a pipe lets whoever waits at it go, now and
        # later; "gone" tells them that no one came.
        for pipe in sorted({pipe for server in self.servers.values() for pipe in server.pipes}):
            (pipe.parent / "gone").touch()
            if pipe not in self.given_up:
                self.given_up[pipe] = os.open(pipe, os.O_RDWR | os.O_NONBLOCK)

    def environment(self):
        # Only this test's settings: no configuration, collection or
        # temporary folder of the machine's, so that a role needing more
        # than ansible-core fails here. The servers' temporary folders go
        # to tmp/, which must end up empty.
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

    def batches(self):
        """The servers in the batches their runs show: a server whose first
        run started after every run of the servers before it opens a batch."""
        batches, latest = [], None
        for server in sorted(self.servers.values(), key=lambda s: s.runs()[0].start):
            starts = [run.start for run in server.runs()]
            if latest is None or starts[0] > latest:
                batches.append(set())
            batches[-1].add(server.name)
            latest = max(starts + ([latest] if latest is not None else []))
        return batches

    def backup_files(self):
        if not self.backups.exists():
            return {}
        # By host; a name of another form stands for itself, and fails the comparisons.
        return {(m[1] if (m := BACKUP_NAME.match(p.name)) else p.name): p
                for p in sorted(self.backups.iterdir())}


def ended_rollouts_folder(tmp):
    """What a rollout from this control node that has ended left in tmp: the
    process of that number (this test's) is another one, started later."""
    leftover = tmp / f"kvxflash.{rollout_name(os.getpid()).rsplit('_', 1)[0]}_1.left"
    (leftover / "sub").mkdir(parents=True)
    for name in ("image.rom", "backup-1.rom", "sub/trace"):
        (leftover / name).write_bytes(b"left")
    return leftover


@contextlib.contextmanager
def undeletable(path):
    """path cannot be removed while in the block; gives the error's words.
    Root is kept out by the immutable attribute, another user by the
    permissions of its folder."""
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(path)], stderr=subprocess.DEVNULL).returncode != 0:
            raise unittest.SkipTest("the file system here has no immutable attribute (chattr +i)")
        try:
            yield "Operation not permitted"
        finally:
            subprocess.run(["chattr", "-i", str(path)], check=True)
    else:
        path.parent.chmod(0o500)
        try:
            yield "Permission denied"
        finally:
            path.parent.chmod(0o700)


def erased(size):
    return b"\xff" * size


def sample_images(work):
    """The image a test rolls out (its file, its bytes), and another, smaller
    option ROM in a chip otherwise erased: what a server held before."""
    image_file = work / "image.rom"
    old_rom = sample_rom(work / "old.rom", "--size", "32768") + erased(ROM_SIZE - 32768)
    return image_file, sample_rom(image_file), old_rom


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(ARGS.work)
        cls.image_file, cls.image, cls.old_rom = sample_images(work)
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
        for server in fleet.servers.values():
            self.assertEqual(list(server.tmp.iterdir()), [], server.name)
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
        # In the words of --check's document: the controller's reason.
        self.assertEqual(result.failure_lines("srv3"),
                         ["kvxflash --check refuses this server; nothing was written to it:",
                          f"controller 0: the image is for PCI {IMAGE_PCI}"])

        self.assertEqual(fleet["srv4"].modes(), [])
        self.assertEqual(list(fleet["srv4"].folder.glob("trace.*")), [])
        self.assertEqual(fleet["srv4"].rom(), self.old_rom)
        self.assertEqual(result.untouched(), ["srv4"])
        # The backup folder, made by the rollout, and the backup are this
        # user's alone, whatever the umask.
        self.assertEqual(stat.S_IMODE(fleet.backups.stat().st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(backups["srv1"].stat().st_mode), 0o600)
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
        self.assertFalse(fleet.backups.exists())
        self.assertEqual(result.untouched(), ["srv4"])
        self.assert_clean(fleet, result)

    def test_a_second_run_changes_nothing(self):
        fleet = self.fleet("second-run", [
            Server("page-chip", self.old_rom, ["--chip", "WINBOND W29C020C"], flash_traced=False),
            Server("erased-chip", None, ["--chip", "AMD29F010"], flash_traced=False),
            # Another kvxflash turns away its first --verify twice (tried
            # again), then its --check and its next --backup: each sends it
            # back to --verify, and the third look at the ROM updates it.
            Server("busy-driver", self.old_rom, turned_away=[1, 2, 4, 7], flash_traced=False),
        ])

        first = fleet.play(kvxflash_serial=2)

        self.assertEqual(first.status, 0, first.output)
        self.assertEqual(first.output.count(PLAY_TITLE), 2, "two batches: two servers, then one")
        self.assertEqual(first.outcomes(),
                         {"page-chip": (1, 0), "erased-chip": (1, 0), "busy-driver": (1, 0)},
                         first.output)
        self.assertEqual(fleet["busy-driver"].modes(),
                         ["--verify"] * 3 + ["--check"] + ["--verify", "--check", "--backup"]
                         + ["--verify", "--check", "--backup", "flash", "--verify"])
        for name in fleet.servers:
            self.assert_holds_image(fleet, name)
        backups = fleet.backup_files()
        self.assertEqual(backups["page-chip"].read_bytes(), self.old_rom)
        self.assertEqual(backups["erased-chip"].read_bytes(), erased(ROM_SIZE))
        self.assertEqual(backups["busy-driver"].read_bytes(), self.old_rom)
        self.assertTrue(backups["busy-driver"].name.endswith("-3.rom"), "taken at the third look")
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
        self.assertEqual(result.untouched(), ["next-batch"])

    def test_a_failed_write_is_no_change_and_names_the_backup(self):
        fleet = self.fleet("failed-write", [
            Server("bad-cell", self.old_rom, ["--scenario", self.bad_page], flash_traced=False),
        ])

        result = fleet.play()

        self.assertNotEqual(result.status, 0, result.output)
        self.assertEqual(result.outcomes(), {"bad-cell": (0, 1)}, result.output)
        self.assertEqual(fleet["bad-cell"].modes(), ["--verify", "--check", "--backup", "flash"])
        backups = fleet.backup_files()
        self.assertEqual(backups["bad-cell"].read_bytes(), self.old_rom)
        self.assertEqual(result.failure_lines("bad-cell"), [
            "kvxflash failed on this server. Do not reboot it: a controller may be left erased or partly "
            f"written. Run the update again, or kvxflash with the backup {backups['bad-cell']}, until it passes:",
            "controller 0: the ROM read back does not hold the image: offset 0x1234 differs or cannot be read"])
        self.assertEqual(result.untouched(), [])
        self.assert_clean(fleet, result)

    def test_a_server_is_stopped_before_any_write(self):
        # (server, variables, the runs of the tool, words of the failure,
        # files in the backup folder before the rollout, kept as they were)
        cases = [
            # Another kvxflash holds the driver throughout (the document's
            # error "locked"): the run is tried again kvxflash_lock_retries
            # times, then the server fails, with the error's message.
            (Server("driver-held", self.old_rom, turned_away=range(1, 100)), {"kvxflash_lock_retries": 2},
             ["--verify"] * 3, ["kvxflash --verify was turned away", LOCK_MESSAGE], {}),
            # Another kvxflash turns --check away whenever it runs: the
            # server goes back to --verify kvxflash_lock_retries times.
            (Server("check-turned-away", self.old_rom, turned_away=[2, 4]),
             {"kvxflash_lock_retries": 1}, ["--verify", "--check"] * 2,
             ["another kvxflash turned a step away at each of 2 looks at the ROM", LOCK_MESSAGE], {}),
            # The ROM cannot be read: the backup fails on the server, and
            # its document's error says so.
            (Server("rom-unreadable", self.old_rom, ["--scenario", self.read_fault]), {},
             ["--verify", "--check", "--backup"],
             ["kvxflash --backup failed", "/backup-1.rom: the ROM cannot be read"], {}),
            # A file has the backup's name already: it is not replaced.
            (Server("backup-name-taken", self.old_rom),
             {"kvxflash_backup_file": "{{ kvxflash_backup_dir }}/taken.rom"},
             ["--verify", "--check", "--backup"], ["taken.rom (a file already there is not replaced)"],
             {"taken.rom": self.image}),
        ]
        self.assert_stopped_before_any_write(cases)

    def test_a_run_without_a_document_to_believe_stops_the_server_before_any_write(self):
        # Runs that give no document to read, or one their exit status
        # contradicts, pass nothing: the server stops at once, with how the
        # run ended and the start of its standard error. (server, the runs
        # of the tool, words of the failure)
        cases = [
            # A kvxflash that knows no --json.
            (Server("tool-without-json", self.old_rom, answers={"--verify": {"json": "unknown"}}),
             ["--verify"], ["kvxflash --verify wrote no JSON document on standard output, and ended with "
                            "exit status 255; nothing was written",
                            "kvxflash: unrecognized option '--json'"]),
            # A --verify whose controller differs, passed on with exit
            # status 0: not taken for a ROM that holds the image.
            (Server("verify-exit-0-differs", self.old_rom, answers={"--verify": {"status": 0}}),
             ["--verify"], ["kvxflash --verify ended with exit status 0, but its JSON document says it "
                            "did not pass", "controller 0: differs at offset 0x2 (image 0x80, ROM 0x40)"]),
            # A --check that crashed halfway through its document.
            (Server("check-crashed", self.old_rom, answers={"--check": {"json": "cut", "status": 139}}),
             ["--verify", "--check"],
             ["kvxflash --check wrote something other than one JSON document on standard output, and ended "
              "with exit status 139 (128 + signal 11)",
              f"Controller 0: PCI {IMAGE_PCI}, SST 39SF010A (0xB5BF): would be flashed"]),
            # A --backup killed, or run by a wrapper that drops --json:
            # whatever it saved, and whatever its standard error says,
            # nothing is fetched, nothing written.
            (Server("backup-killed", self.old_rom, answers={"--backup": {"killed": 9}}),
             ["--verify", "--check", "--backup"],
             ["kvxflash --backup wrote no JSON document on standard output, and was killed by signal 9",
              "Backup BIOS Success!"]),
            (Server("backup-without-json", self.old_rom, answers={"--backup": {"json": "dropped"}}),
             ["--verify", "--check", "--backup"],
             ["kvxflash --backup wrote no JSON document on standard output, and ended with exit status 0",
              "Backup BIOS, Please wait"]),
        ]
        self.assert_stopped_before_any_write([(server, {}, modes, words, {}) for server, modes, words in cases])

    def assert_stopped_before_any_write(self, cases):
        """cases: (server, variables, the runs of the tool, words of the
        failure, files in the backup folder before the rollout, kept as
        they were)"""
        for server, variables, modes, words, planted in cases:
            with self.subTest(server.name):
                fleet = self.fleet(server.name, [server])
                for name, content in planted.items():
                    fleet.backups.mkdir(exist_ok=True)
                    (fleet.backups / name).write_bytes(content)

                result = fleet.play(**variables)

                self.assertNotEqual(result.status, 0, result.output)
                self.assertEqual(result.outcomes(), {server.name: (0, 1)}, result.output)
                simulated = fleet[server.name]
                self.assertEqual(simulated.modes(), modes)
                self.assert_wrote_nothing(simulated, [r for r in simulated.runs() if r.trace.exists()])
                self.assert_untouched(fleet, server.name)
                failure = "\n".join(result.failure_lines(server.name))
                for said in words:
                    self.assertIn(said, failure)
                self.assertEqual({p.name: p.read_bytes() for p in fleet.backup_files().values()},
                                 planted)
                self.assertEqual(result.untouched(), [])
                self.assert_clean(fleet, result)

    def test_an_update_its_documents_do_not_confirm_stops_the_server(self):
        # Each written, and stopped: "changed" as its update ended with exit
        # status 0, and failed, told not to reboot and given its backup.
        # (server, variables, the runs of the tool, words of the failure,
        # whether the ROM holds the image in the end)
        steps = ["--verify", "--check", "--backup", "flash"]
        cases = [
            # The update passed, but its document was cut short.
            (Server("update-cut", self.old_rom, answers={"flash": {"json": "cut"}}, flash_traced=False), {},
             steps, ["kvxflash wrote something other than one JSON document on standard output, and ended "
                     "with exit status 0. Do not reboot this server"], True),
            # A write that failed, passed on with exit status 0: not
            # confirmed, and its controller's reason quoted.
            (Server("failed-update-exit-0", self.old_rom, ["--scenario", self.bad_page],
                    answers={"flash": {"status": 0}}, flash_traced=False), {},
             steps, ["kvxflash ended with exit status 0, but its JSON document says it did not pass. Do not "
                     "reboot this server",
                     "controller 0: the ROM read back does not hold the image: offset 0x1234 differs or "
                     "cannot be read"], False),
            # The confirming --verify cannot read the ROM: not_compared.
            (Server("unread-after-update", self.old_rom,
                    answers={"5": {"faults": [{"type": "fail_read", "controller": 0, "address": "0x8000"}]}},
                    flash_traced=False), {},
             steps + ["--verify"],
             ["kvxflash --verify does not find the image after the update. Do not reboot this server",
              "controller 0: the ROM cannot be read (Read EPROM 512 byte(s) at 0x8000 ERROR!)"], True),
            # Another kvxflash holds the driver at every confirming --verify.
            (Server("held-after-update", self.old_rom, turned_away=range(5, 100), flash_traced=False),
             {"kvxflash_lock_retries": 1}, steps + ["--verify"] * 2,
             ["kvxflash --verify was turned away after the update. Do not reboot this server", LOCK_MESSAGE],
             True),
        ]
        for server, variables, modes, words, holds_image in cases:
            with self.subTest(server.name):
                fleet = self.fleet(server.name, [server])

                result = fleet.play(**variables)

                self.assertNotEqual(result.status, 0, result.output)
                self.assertEqual(result.outcomes(), {server.name: (1, 1)}, result.output)
                self.assertEqual(fleet[server.name].modes(), modes)
                backups = fleet.backup_files()
                self.assertEqual(list(backups), [server.name])
                self.assertEqual(backups[server.name].read_bytes(), self.old_rom)
                failure = "\n".join(result.failure_lines(server.name))
                for said in words + [str(backups[server.name])]:
                    self.assertIn(said, failure)
                if holds_image:
                    self.assert_holds_image(fleet, server.name)
                else:
                    self.assertNotEqual(fleet[server.name].rom()[:ROM_SIZE], self.image)
                self.assertEqual(result.untouched(), [])
                self.assert_clean(fleet, result)

    def test_a_backup_folder_others_can_write_is_refused_before_any_server(self):
        def another_users(folder):
            if os.geteuid() != 0:
                self.skipTest("only root gives a folder to another user")
            folder.mkdir()
            os.chown(folder, 65534, 65534)
            folder.chmod(0o755)

        def with_mode(mode):
            def make(folder):
                folder.mkdir()
                folder.chmod(mode)
            return make

        # (case, the backup folder made, words of the refusal)
        cases = [
            ("group-writable", with_mode(0o770), "can be written by other users (mode 0770)"),
            ("sticky-world-writable", with_mode(0o1777), "can be written by other users (mode 1777)"),
            ("another-users", another_users, "belongs to another user (uid 65534), who can write in it"),
            ("under-a-file", lambda folder: None, "cannot be made: Not a directory"),
        ]
        for name, make, message in cases:
            with self.subTest(name):
                fleet = self.fleet(name, [Server("srv1", self.old_rom), Server("srv2", self.old_rom)])
                backups = fleet.backups if name != "under-a-file" else self.not_a_folder / "backups"
                make(backups)

                result = fleet.play(kvxflash_backup_dir=str(backups))

                self.assertNotEqual(result.status, 0, result.output)
                self.assertIn(f"the backup folder {backups} {message}", result.output)
                for server in fleet.servers.values():
                    self.assertEqual(server.modes(), [], server.name)
                    self.assertEqual(server.rom(), self.old_rom, server.name)
                if backups.is_dir():
                    self.assertEqual(list(backups.iterdir()), [])
                self.assertEqual(result.untouched(), ["srv2"])
                self.assert_clean(fleet, result)

    def test_two_removals_of_the_same_leftovers_at_once_both_pass(self):
        # The first removal to reach an entry of the leftover waits there
        # until the other has removed it all, then finds each entry gone.
        # (case, servers holding the image already, those that share a
        # temporary folder, rollouts started together)
        cases = [
            # Two rollouts from this control node meet on a server.
            ("two-rollouts", [Server("srv", self.image)], (), 2),
            # Two hosts of one batch share a temporary folder.
            ("one-batch", [Server("srv1", self.image), Server("srv2", self.image)], ("srv1", "srv2"), 1),
        ]
        for name, servers, shared_tmp, rollouts in cases:
            with self.subTest(name):
                fleet = Fleet(name, self.image_file, servers, shared_tmp=shared_tmp)
                leftover = ended_rollouts_folder(next(iter(fleet.servers.values())).tmp)
                meeting = fleet.root / "removal"
                for server in fleet.servers.values():
                    server.removal_meeting(leftover, meeting)

                results = fleet.finish(*[fleet.start(kvxflash_serial=len(servers))
                                         for _ in range(rollouts)])

                for result in results:
                    self.assertEqual(result.status, 0, result.output)
                    self.assertEqual(result.outcomes(), {s.name: (0, 0) for s in servers}, result.output)
                    self.assertIsNone(result.untouched())
                    self.assert_clean(fleet, result)
                self.assertTrue((meeting / "first").exists() and (meeting / "second").exists(),
                                "both removals met in the folder")
                # Each rollout found the image on each server, and went no further.
                for server in fleet.servers.values():
                    self.assertEqual(server.modes(), ["--verify"] * rollouts, server.name)

    def test_leftovers_that_cannot_be_removed_stop_the_rollout(self):
        fleet = self.fleet("stuck-leftover", [Server("srv1", self.old_rom), Server("srv2", self.old_rom)])
        leftover = ended_rollouts_folder(fleet["srv1"].tmp)
        stuck = leftover / "sub" / "trace"
        with undeletable(stuck) as reason:
            result = fleet.play()

            self.assertNotEqual(result.status, 0, result.output)
            self.assertEqual(result.outcomes(), {"srv1": (0, 1)}, result.output)
            failure = result.failure_of("srv1")
            self.assertIn("what ended rollouts left on this server cannot be removed; nothing was written to it",
                          failure)
            self.assertIn(f"cannot remove {stuck}: {reason}", failure)
            self.assertEqual(fleet["srv1"].modes(), [])
            self.assert_untouched(fleet, "srv1")
            # The rest removed; the server's own folder too.
            self.assertEqual([p.relative_to(leftover) for p in sorted(leftover.rglob("*"))],
                             [Path("sub"), Path("sub/trace")])
            self.assertEqual(list(fleet["srv1"].tmp.iterdir()), [leftover])
            self.assertEqual(fleet["srv2"].modes(), [])
            self.assertEqual(result.untouched(), ["srv2"])
        shutil.rmtree(leftover)

    def test_two_rollouts_started_together_flash_a_server_once(self):
        # Both rollouts find the ROM without the image, check it and back it
        # up; the second comes to its write while the first is writing, and
        # the tool's own lock turns it away. (The same refusal at --check or
        # --backup: busy-driver in test_a_second_run_changes_nothing.)
        fleet = self.fleet("together", [Server("srv", self.old_rom)])
        srv = fleet["srv"]
        steps = ["--verify", "--check", "--backup", "flash"]
        srv.overlap(flasher="first", turned_away="second", at_run=len(steps))

        first, second = fleet.finish(fleet.start(kvxflash_command=str(srv.command_for("first"))),
                                     fleet.start(kvxflash_command=str(srv.command_for("second"))))

        self.assertEqual(first.status, 0, first.output)
        self.assertEqual(second.status, 0, second.output)
        self.assertEqual(first.outcomes(), {"srv": (1, 0)}, first.output)
        self.assertEqual(second.outcomes(), {"srv": (0, 0)}, second.output)
        self.assertIsNone(first.untouched())
        self.assertIsNone(second.untouched())
        self.assertEqual(srv.modes("first"), steps + ["--verify"])
        # Turned away, the second looks at the ROM again, and finds the
        # image there.
        self.assertEqual(srv.modes("second"), steps + ["--verify"])
        turned_away = srv.runs("second")[len(steps) - 1]
        self.assertEqual(REQUEST.findall(turned_away.trace.read_text()), [])
        self.assertEqual([chip_erases(run.trace) for run in srv.runs() if run.mode == "flash"], [1, 0])
        self.assert_holds_image(fleet, "srv")
        # Each rollout's backup of the old ROM, both kept.
        backups = sorted(fleet.backups.iterdir())
        self.assertEqual(len(backups), 2)
        self.assertEqual({b.read_bytes() for b in backups}, {self.old_rom})
        self.assert_clean(fleet, first)
        self.assert_clean(fleet, second)

    def test_a_server_written_in_a_failed_batch_is_changed_and_cleaned_up_by_the_rerun(self):
        fleet = self.fleet("failed-batch", [
            Server("bad-cell", self.old_rom, ["--scenario", self.bad_page], traced=False),
            Server("written", self.old_rom, traced=False),
        ])

        first = fleet.play(kvxflash_serial=2)

        # Both were written in one task; the failure stopped the other
        # before its confirming --verify. It was written all the same.
        self.assertNotEqual(first.status, 0, first.output)
        self.assertEqual(first.outcomes(), {"bad-cell": (0, 1), "written": (1, 0)}, first.output)
        self.assertEqual(first.untouched(), [])
        steps = ["--verify", "--check", "--backup", "flash"]
        self.assertEqual(fleet["bad-cell"].modes(), steps)
        self.assertEqual(fleet["written"].modes(), steps)
        self.assert_holds_image(fleet, "written")
        # The play gave the written server no task after the write: its
        # temporary folder is still there, for the next rollout to remove.
        written_folder = fleet["written"].runs()[0].path.parent
        self.assertEqual(list(fleet["written"].tmp.iterdir()), [written_folder])
        self.assertEqual(list(fleet["bad-cell"].tmp.iterdir()), [])

        fleet["bad-cell"].repair()
        # Folders of rollouts that may still run, and are kept: one of this
        # control node's (this test's process stands for it), one of
        # another control node's.
        running = fleet["written"].tmp / f"kvxflash.{rollout_name(os.getpid())}.running"
        elsewhere = fleet["written"].tmp / "kvxflash.another-node_1_1.elsewhere"
        running.mkdir()
        elsewhere.mkdir()
        runs_before = {name: len(server.runs()) for name, server in fleet.servers.items()}
        second = fleet.play(kvxflash_serial=2)

        self.assertEqual(second.status, 0, second.output)
        self.assertEqual(second.outcomes(), {"bad-cell": (1, 0), "written": (0, 0)}, second.output)
        self.assertIsNone(second.untouched())
        self.assertEqual(fleet["bad-cell"].modes()[runs_before["bad-cell"]:], steps + ["--verify"])
        self.assertEqual(fleet["written"].modes()[runs_before["written"]:], ["--verify"])
        for name in fleet.servers:
            self.assert_holds_image(fleet, name)
        self.assertEqual(set(fleet["written"].tmp.iterdir()), {running, elsewhere})
        running.rmdir()
        elsewhere.rmdir()
        self.assert_clean(fleet, second)

    def test_backups_of_rollouts_in_the_same_second_are_all_kept(self):
        fleet = self.fleet("same-second", [Server("srv", self.old_rom, traced=False)])
        same_second = {"kvxflash_backup_time": "20250102-030405"}
        # A folder of the administrator's, which others may read but not
        # write: kept as it is; the backups in it are the user's alone.
        fleet.backups.mkdir()
        fleet.backups.chmod(0o755)

        # The image, then the old option ROM back, both named in one second.
        first = fleet.play(**same_second)
        second = fleet.play(kvxflash_image=str(Path(ARGS.work) / "old.rom"), **same_second)

        for result in (first, second):
            self.assertEqual(result.status, 0, result.output)
            self.assertEqual(result.outcomes(), {"srv": (1, 0)}, result.output)
            self.assert_clean(fleet, result)
        backups = sorted(fleet.backups.iterdir())
        self.assertEqual(len(backups), 2)
        for backup in backups:
            self.assertTrue(backup.name.startswith("srv-20250102-030405-"), backup.name)
        self.assertEqual(sorted(b.read_bytes() for b in backups), sorted([self.old_rom, self.image]))
        self.assertEqual([stat.S_IMODE(b.stat().st_mode) for b in backups], [0o600, 0o600])
        self.assertEqual(stat.S_IMODE(fleet.backups.stat().st_mode), 0o755)

    def test_a_canary_rollout_takes_growing_batches(self):
        fleet = self.fleet("canary", [Server(f"srv{n}", self.old_rom, traced=False) for n in range(1, 7)])

        # As -e kvxflash_serial=[1,2,50%] gives it: text.
        result = fleet.play(kvxflash_serial="[1,2,50%]")

        self.assertEqual(result.status, 0, result.output)
        self.assertEqual(result.output.count(PLAY_TITLE), 3, result.output)
        self.assertEqual(result.outcomes(), {name: (1, 0) for name in fleet.servers}, result.output)
        self.assertEqual(fleet.batches(), [{"srv1"}, {"srv2", "srv3"}, {"srv4", "srv5", "srv6"}])
        self.assertIsNone(result.untouched())
        for name in fleet.servers:
            self.assert_holds_image(fleet, name)
        self.assert_clean(fleet, result)

def main():
    # The servers' side: a run of a server's command, or a scenario event.
    if sys.argv[1:2] == ["serve"]:
        sys.exit(ServerSide(sys.argv[2]).serve(sys.argv[3], sys.argv[4:]))
    if sys.argv[1:2] == ["let-in"]:
        sys.exit(ServerSide(sys.argv[2]).let_in())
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
