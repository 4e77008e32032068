"""Loaded first by the Python of a simulated server of the fleet test
(fleet_test.py), whose folder FLEET_SERVER names. Where the server's
server.json asks for a removal meeting, two processes that remove the same
leftover folder meet inside it: the first to remove an entry there, its look
at the folder taken, waits until the other has removed the whole folder, and
only then goes on, to find each entry gone. Each meets at most once.
"""

import json
import os


def meet(fifo, mode):
    # As fleet_test.meet: "gone" beside the pipe says that no one came.
    with open(fifo, mode):
        pass
    if os.path.exists(os.path.join(os.path.dirname(fifo), "gone")):
        raise RuntimeError(f"the other side of {fifo} ended without coming there")


def install(leftover, meeting):
    removed = os.path.join(meeting, "removed")
    state = {"met": False}

    def full_path(name, dir_fd):
        name = os.fsdecode(name)
        if dir_fd is None:
            return os.path.abspath(name)
        return os.path.join(os.readlink(f"/proc/self/fd/{dir_fd}"), name)

    def meeting_at(real):
        def call(name, *args, dir_fd=None, **kwargs):
            path = full_path(name, dir_fd)
            if state["met"] or not (path == leftover or path.startswith(leftover + os.sep)):
                return real(name, *args, dir_fd=dir_fd, **kwargs)
            state["met"] = True
            try:
                os.mkdir(os.path.join(meeting, "first"))
            except FileExistsError:
                # The other one waits: remove it all, then let it go on.
                os.mkdir(os.path.join(meeting, "second"))
                state["last"] = True
            else:
                meet(removed, "r")
            return real(name, *args, dir_fd=dir_fd, **kwargs)
        return call

    def signal_at(real):
        # The removal of the leftover itself is the other's last step.
        def call(name, *args, dir_fd=None, **kwargs):
            try:
                return real(name, *args, dir_fd=dir_fd, **kwargs)
            finally:
                if state.get("last") and full_path(name, dir_fd) == leftover:
                    state["last"] = False
                    meet(removed, "w")
        return call

    os.unlink = meeting_at(os.unlink)
    os.rmdir = signal_at(meeting_at(os.rmdir))


def main():
    folder = os.environ.get("FLEET_SERVER")
    if not folder:
        return
    try:
        with open(os.path.join(folder, "server.json")) as config:
            asked = json.load(config).get("removal_meeting")
    except (OSError, ValueError):
        return
    if asked:
        install(asked["leftover"], asked["folder"])


main()
