"""lookup('kvxflash_rollout'): this rollout, as its temporary directories on
the servers name it: "<control node>_<process>_<start>", the node name of
the control node (letters, digits and "-" only), the number of the
ansible-playbook process that runs the rollout and its start time since
boot, in clock ticks. Two rollouts that run at the same time on one control
node differ in the process; one that ran before on it, in the process or
its start time. The test kvxflash_rollout_ended reads it back.
"""

import multiprocessing
import os
import re

from ansible.errors import AnsibleLookupError
from ansible.plugins.lookup import LookupBase


def node_name():
    return re.sub(r"[^A-Za-z0-9-]", "-", os.uname().nodename)


def start_time(pid):
    """The process's start time from /proc/PID/stat (field 22); None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[19]


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        if terms:
            raise AnsibleLookupError("kvxflash_rollout takes no terms")
        # Tasks are run by worker processes forked from ansible-playbook's
        # own, which lives as long as the rollout; a lookup templated in
        # that process itself has no parent process of its own here.
        parent = multiprocessing.parent_process()
        pid = parent.pid if parent is not None else os.getpid()
        start = start_time(pid)
        if start is None:
            raise AnsibleLookupError(f"kvxflash_rollout: cannot read /proc/{pid}/stat")
        return [f"{node_name()}_{pid}_{start}"]
