"""path is kvxflash_rollout_ended: whether the rollout that made the
temporary directory PATH on a server ("kvxflash.<rollout>.<random>", where
<rollout> is lookup('kvxflash_rollout')) ran on this control node and has
ended, so that nothing in it will be used again: its ansible-playbook
process is gone, or the process of that number is another one, started
later. A directory of a rollout from another control node, or of another
form, is never taken for one: nothing here tells whether its rollout still
runs.
"""

import os
import re

NAME = re.compile(r"^kvxflash\.([A-Za-z0-9-]+)_(\d+)_(\d+)\.[^.]+$")


def node_name():
    return re.sub(r"[^A-Za-z0-9-]", "-", os.uname().nodename)


def start_time(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[19]


def rollout_ended(path):
    match = NAME.match(os.path.basename(str(path)))
    if match is None or match[1] != node_name():
        return False
    pid = int(match[2])
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass  # another user's: there all the same
    # A /proc that hides other users' processes tells nothing more: kept.
    start = start_time(pid)
    return start is not None and start != match[3]


class TestModule:
    def tests(self):
        return {"kvxflash_rollout_ended": rollout_ended}
