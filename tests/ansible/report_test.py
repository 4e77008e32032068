#!/usr/bin/env python3
"""The fleet report (ansible/report.yml) on fleets of simulated servers.

The servers are fleet_test.py's: this machine with a controller of its own
each, the tool run under the simulator on the server's ROM file, every run
logged with its trace. A server that cannot be reached is one whose ssh
connection ends at once (its proxy command is false). The tests read the
JSON report, the CSV and the table at the end of the output, and every
server's runs, their traces and ROM files: --info writes nothing.

  report_test.py --kvxsim PATH --kvxflash PATH --playbook ansible/report.yml --work DIR
"""

import csv
import hashlib
import json
import subprocess
from pathlib import Path

import unittest

import fleet_test
from fleet_test import (ARGS, Fleet, Server, beyond_identification, erased, rom_writes, sample_images,
                        sample_rom)

OTHER_PCI = "1D0F:4A22"
KIB = 1024
# What Ansible says of a server it cannot reach, pipelining on (as in the fleet's environment).
UNREACHABLE = ('Data could not be sent to remote host "127.0.0.1". '
               "Make sure this host can be reached over ssh: ")
CSV_HEADER = ["server", "controller", "pci", "chip", "rom_sha256", "images", "holds_image"]


class ReportFleet(Fleet):
    """Simulated servers, and servers that cannot be reached, with report.yml run on them."""

    def __init__(self, name, servers, commands=None, unreachable=()):
        """commands: a server's kvxflash_command instead of its simulated tool."""
        super().__init__(name, None, servers)
        commands = commands or {}
        lines = ["[fleet]"]
        lines += [f"{s.name} kvxflash_command={commands.get(s.name, s.command)} "
                  f"ansible_python_interpreter={s.python} ansible_remote_tmp={s.folder / 'remote-tmp'}"
                  for s in self.servers.values()]
        # No connection sharing: its socket's path, under HOME, would be too long.
        lines += [f"{host} ansible_connection=ssh ansible_host=127.0.0.1 "
                  f"ansible_ssh_args=\"-o ControlMaster=no -o ProxyCommand=false\"" for host in unreachable]
        lines += ["[fleet:vars]", "ansible_connection=local"]
        self.inventory.write_text("\n".join(lines) + "\n")

    def start(self, *options, **variables):
        # Only the test's variables: without kvxflash_image, no image at all.
        self.rollouts += 1
        output = self.root / f"rollout.{self.rollouts}.out"
        with open(output, "w") as out:
            return fleet_test.Rollout(subprocess.Popen(
                [ARGS.ansible_playbook, "-i", str(self.inventory), ARGS.playbook, "-e", json.dumps(variables),
                 *options],
                cwd=self.root, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT), output)

    def report(self, json_name="kvxflash-report.json", csv_name="kvxflash-report.csv"):
        """The JSON report and the CSV's rows, the header checked."""
        with open(self.root / csv_name, newline="") as table:
            reader = csv.DictReader(table)
            rows = list(reader)
        assert reader.fieldnames == CSV_HEADER, reader.fieldnames
        return json.loads((self.root / json_name).read_text()), rows


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def held(rom, size):
    """The SHA-256 of what a chip of size bytes holds with the ROM file rom
    written to it: the simulator fills the rest of the chip with 0xFF."""
    return sha256((rom + erased(size))[:size])


def table_of(output):
    """The report's table: the output's lines from its first one to the end."""
    lines = output.rstrip("\n").splitlines()
    starts = [n for n, line in enumerate(lines) if line.startswith("kvxflash fleet report: ")]
    assert len(starts) == 1, output
    return lines[starts[0]:]


def row(server, controller, pci, chip, rom_sha256, images, holds_image):
    return dict(zip(CSV_HEADER, [server, str(controller), pci, chip, rom_sha256, images, holds_image]))


class ReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(ARGS.work)
        cls.image_file, cls.image, cls.old_rom = sample_images(work)
        # The option ROM of another device.
        cls.other_rom = sample_rom(work / "other.rom", "--pci-id", OTHER_PCI)
        scenarios = {
            # An AMD-command chip with a sector under the image protected.
            "protected": {"controllers": [{"chip": "AMD29F010", "protected_sectors": ["0x4000"]}]},
            # A chip that answers with an ID no catalogue row has.
            "unknown-chip": {"controllers": [{"chip_id": "0x1234"}]},
            "read-fault": {"faults": [{"type": "fail_read", "controller": 0, "address": "0x8000"}]},
            "no-driver": {"driver_dirs": []},
        }
        cls.scenario = {}
        for name, scenario in scenarios.items():
            cls.scenario[name] = work / f"{name}.json"
            cls.scenario[name].write_text(json.dumps(scenario))

    def assert_asked_once(self, fleet, args, servers):
        # One --info run on each server, which wrote nothing to its chip
        # (the chip's identification and the sectors' protection flags are
        # command cycles that change nothing), and left nothing behind.
        for name in servers:
            server = fleet[name]
            runs = fleet_test.ServerSide(server.folder).runs()
            self.assertEqual([run["args"] for run in runs], [args], name)
            trace = server.runs()[0].trace
            self.assertTrue(trace.exists(), name)
            self.assertEqual(beyond_identification(rom_writes(trace)), [], name)
            rom = server.rom()
            self.assertEqual(rom[:len(server.initial_rom)], server.initial_rom, name)
            self.assertEqual(rom[len(server.initial_rom):], erased(len(rom) - len(server.initial_rom)), name)
        for server in fleet.servers.values():
            self.assertEqual(list(server.tmp.iterdir()), [], server.name)
        self.assertEqual(list(fleet.tmp.iterdir()), [])

    def test_a_mixed_fleet_is_reported_whole(self):
        protected = ["--scenario", self.scenario["protected"]]
        unknown = ["--scenario", self.scenario["unknown-chip"]]
        fleet = ReportFleet("mixed", [
            Server("sst-new", self.image),
            Server("winbond-new", self.image, ["--chip", "WINBOND W29C020C"]),
            Server("old-1", self.old_rom),
            Server("protected", self.old_rom, protected),
            Server("old-2", self.old_rom),
            Server("old-3", self.old_rom),
            Server("two-controllers", self.old_rom, ["--controllers", "2"]),
            Server("unknown-chip", self.image, unknown),
            Server("other-device", self.other_rom, ["--pci-id", OTHER_PCI]),
            Server("read-fault", self.old_rom, ["--scenario", self.scenario["read-fault"]]),
            Server("no-driver", self.old_rom, ["--scenario", self.scenario["no-driver"]]),
            Server("no-tool", self.old_rom),
        ], commands={"no-tool": Path(ARGS.work) / "no-such-kvxflash"})

        result = fleet.play("--forks", "12", kvxflash_image=str(self.image_file),
                            kvxflash_report_json="reports/fleet.json",
                            kvxflash_report_csv="reports/fleet.csv")

        # Each server that could not be asked fails, and only those.
        self.assertEqual(result.status, 2, result.output)
        failed = {"read-fault", "no-driver", "no-tool"}
        self.assertEqual(result.outcomes(), {name: (0, int(name in failed)) for name in fleet.servers},
                         result.output)
        report, rows = fleet.report("reports/fleet.json", "reports/fleet.csv")
        old = held(self.old_rom, 128 * KIB)
        image_sst, image_winbond = held(self.image, 128 * KIB), held(self.image, 256 * KIB)
        # An unknown chip's size is not known: the tool reads 64 KiB of it.
        image_unknown = held(self.image, 64 * KIB)
        blank = held(b"", 128 * KIB)
        other = held(self.other_rom, 128 * KIB)
        sst, amd, pci, pci_other = "SST 39SF010A", "AMD29F010", "1d0f:4a21", "1d0f:4a22"
        self.assertEqual(rows, [
            row("sst-new", 0, pci, sst, image_sst, "x86@0x0", "yes"),
            row("winbond-new", 0, pci, "WINBOND W29C020C", image_winbond, "x86@0x0", "yes"),
            row("old-1", 0, pci, sst, old, "x86@0x0", "no"),
            row("protected", 0, pci, amd, old, "x86@0x0", "no"),
            row("old-2", 0, pci, sst, old, "x86@0x0", "no"),
            row("old-3", 0, pci, sst, old, "x86@0x0", "no"),
            row("two-controllers", 0, pci, sst, old, "x86@0x0", "no"),
            row("two-controllers", 1, pci, sst, blank, "none", "no"),
            row("unknown-chip", 0, pci, "not identified", image_unknown, "x86@0x0", "yes"),
            row("other-device", 0, pci_other, sst, other, "x86@0x0", "no"),
            row("read-fault", 0, pci, sst, "", "", ""),
        ])

        read_fault = "the ROM cannot be read at 0x8000 (Read EPROM 512 byte(s) at 0x8000 ERROR!)"
        no_tool = ("kvxflash printed no JSON document (exit status 2): [Errno 2] No such file or directory: "
                   f"b'{Path(ARGS.work) / 'no-such-kvxflash'}'")
        self.assertEqual(report["image"], {"path": str(self.image_file), "copied": True})
        self.assertEqual(report["unreachable"], {})
        self.assertEqual(report["failed"], {"read-fault": f"controller 0: {read_fault}",
                                            "no-driver": "No supported controller found.",
                                            "no-tool": no_tool})
        # Every document the tool printed, as it printed it, failed ones included.
        documents = report["servers"]
        self.assertEqual(list(documents), [s for s in fleet.servers if s != "no-tool"])
        for name, document in documents.items():
            self.assertEqual(document["mode"], "info", name)
        self.assertEqual(documents["no-driver"]["error"]["code"], "no_driver")
        self.assertEqual(documents["read-fault"]["controllers"][0]["reason"], read_fault)
        self.assertEqual(documents["protected"]["controllers"][0]["protected_sectors"], [0x4000])
        self.assertEqual(documents["unknown-chip"]["controllers"][0]["id_words"]["standard"], "1234")
        self.assertEqual(documents["other-device"]["controllers"][0]["holds"][0]["reason"],
                         f"the image is for PCI {fleet_test.IMAGE_PCI}")
        # The copy on the server is named as on the control node.
        self.assertEqual({held["file"] for document in documents.values()
                          for controller in document["controllers"] for held in controller.get("holds", [])},
                         {"image.rom"})

        self.assertEqual(table_of(result.output), [
            "kvxflash fleet report: reports/fleet.json and reports/fleet.csv",
            "  controllers  content                       servers",
            "            3  image.rom                     sst-new, winbond-new, unknown-chip",
            f"            5  ROM {old[:16]} x86@0x0  old-1, protected, old-2 and 2 more",
            f"            1  ROM {blank[:16]} none     two-controllers",
            f"            1  ROM {other[:16]} x86@0x0  other-device",
            "            1  not read                      read-fault",
            "  could not be asked: 3 of 12 servers",
            f"    read-fault: controller 0: {read_fault}",
            "    no-driver: No supported controller found.",
            f"    no-tool: {no_tool}",
        ])
        self.assertNotIn("The rollout stopped at a failure", result.output)
        self.assert_asked_once(fleet, ["--info", "--json", "image.rom"],
                               [name for name in fleet.servers if name != "no-tool"])

    def test_an_image_on_the_servers_or_none(self):
        new, old = held(self.image, 128 * KIB), held(self.old_rom, 128 * KIB)
        image, missing = str(self.image_file), str(Path(ARGS.work) / "missing.rom")
        # (case, variables, the tool's arguments, the report's image, what
        # the CSV says of each server's holding it, the table's lines of
        # content, the servers that could not be asked)
        cases = [
            ("no-image", {}, ["--info", "--json"], None, ["", ""], [
                f"            1  ROM {new[:16]} x86@0x0  new",
                f"            1  ROM {old[:16]} x86@0x0  old",
            ], {}),
            ("on-server", {"kvxflash_image_on_server": image}, ["--info", "--json", image],
             {"path": image, "copied": False}, ["yes", "no"], [
                 "            1  image.rom                     new",
                 f"            1  ROM {old[:16]} x86@0x0  old",
             ], {}),
            # Not on the servers: each ROM is described, and compared with nothing.
            ("missing-on-server", {"kvxflash_image_on_server": missing}, ["--info", "--json", missing],
             {"path": missing, "copied": False}, ["", ""], [
                 "            0  missing.rom",
                 f"            1  ROM {new[:16]} x86@0x0  new",
                 f"            1  ROM {old[:16]} x86@0x0  old",
             ], {name: f"{missing}: the image file cannot be opened" for name in ("new", "old")}),
        ]
        for name, variables, args, reported_image, holds, contents, failed in cases:
            with self.subTest(name):
                fleet = ReportFleet(name, [Server("new", self.image), Server("old", self.old_rom)])

                result = fleet.play(**variables)

                self.assertEqual(result.status, 2 if failed else 0, result.output)
                self.assertEqual(result.outcomes(), {s: (0, int(s in failed)) for s in fleet.servers},
                                 result.output)
                report, rows = fleet.report()
                self.assertEqual(rows, [row("new", 0, "1d0f:4a21", "SST 39SF010A", new, "x86@0x0", holds[0]),
                                        row("old", 0, "1d0f:4a21", "SST 39SF010A", old, "x86@0x0", holds[1])])
                self.assertEqual(report["image"], reported_image)
                self.assertEqual((list(report["servers"]), report["failed"], report["unreachable"]),
                                 (["new", "old"], failed, {}))
                self.assertEqual(table_of(result.output), [
                    "kvxflash fleet report: kvxflash-report.json and kvxflash-report.csv",
                    "  controllers  content                       servers",
                    *contents,
                    f"  could not be asked: {len(failed)} of 2 servers",
                    *[f"    {server}: {why}" for server, why in failed.items()],
                ])
                self.assert_asked_once(fleet, args, fleet.servers)

    def test_unreachable_servers_are_named_and_the_others_reported(self):
        # (case, the servers that answer, those that cannot be reached, the
        # servers left out by --limit, ansible-playbook's options)
        cases = [
            # The report is the play's own: a --limit to servers leaves it in.
            ("one-of-two", [Server("up", self.image)], ["down"], [Server("left-out", self.image)],
             ["--limit", "up,down"]),
            # A play whose servers have all failed runs no further task: the
            # report is written all the same.
            ("all", [], ["down-1", "down-2"], [], []),
        ]
        for name, servers, unreachable, left_out, options in cases:
            with self.subTest(name):
                fleet = ReportFleet(name, servers + left_out, unreachable=unreachable)

                result = fleet.play(*options, kvxflash_image=str(self.image_file))

                self.assertEqual(result.status, 2, result.output)
                answered = [s.name for s in servers]
                self.assertEqual(result.outcomes(), {**{host: (0, 0) for host in answered},
                                                     **{host: (0, 1) for host in unreachable}}, result.output)
                report, rows = fleet.report()
                self.assertEqual(list(report["servers"]), answered)
                self.assertEqual(list(report["unreachable"]), unreachable)
                for why in report["unreachable"].values():
                    self.assertTrue(why.startswith(UNREACHABLE), why)
                self.assertEqual(report["failed"], {})
                self.assertEqual([(r["server"], r["holds_image"]) for r in rows],
                                 [(server, "yes") for server in answered])
                table = table_of(result.output)
                # The line of the image, then the servers that could not be asked.
                self.assertEqual(table[2],
                                 f"            {len(answered)}  image.rom  {', '.join(answered)}".rstrip())
                self.assertEqual(table[3], f"  could not be asked: {len(unreachable)} of "
                                           f"{len(answered) + len(unreachable)} servers")
                self.assertEqual([line.split(": ", 1)[0] for line in table[4:]],
                                 [f"    {host}" for host in unreachable])
                for line in table[4:]:
                    self.assertIn(f": unreachable: {UNREACHABLE}", line)
                self.assert_asked_once(fleet, ["--info", "--json", "image.rom"], answered)
                for server in left_out:
                    self.assertEqual(fleet[server.name].runs(), [], server.name)

if __name__ == "__main__":
    fleet_test.main()
