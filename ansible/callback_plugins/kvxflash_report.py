"""After the recap of the fleet report (report.yml), its table: how many
controllers hold the image, how many hold each other content, grouped by
the ROM's SHA-256 (its first 16 hex digits shown, with the chain of images),
how many could not be read, and which servers could not be asked:

  kvxflash fleet report: kvxflash-report.json and kvxflash-report.csv
    controllers  content                       servers
              3  new.rom                       srv1, srv2, srv7
              5  ROM 6e158f3204043b2b x86@0x0  srv3, srv4, srv5 and 2 more
              1  ROM b5a41c3758763bbe none     srv6
    could not be asked: 1 of 9 servers
      srv9: No supported controller found.

The table is made by the report's own action (action_plugins/kvxflash_report.py);
here it is only printed, last, where ansible-playbook's own lines end. Any
other playbook beside this one runs no such action, and prints nothing here.
"""

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "kvxflash_report"
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super().__init__()
        self.table = []

    def v2_runner_on_ok(self, result):
        if result._task.action == "kvxflash_report":
            self.table = list(result._result.get("table", []))

    def v2_playbook_on_stats(self, stats):
        for line in self.table:
            self._display.display(line)
