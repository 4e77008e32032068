"""kvxflash_backup_place: a place for a server's backup on the control node,
where this action runs (in ansible-playbook's own process, as its user).
A backup is a copy of a server's BIOS, setup password included, and the
update of that server may later depend on it: it is kept where no other
user can read it, nor replace it.

  folder: DIR   DIR, made (mode 0700) where missing, refused when a user
                other than this one (or root) can write in it
  file: PATH    the same for PATH's folder, then PATH created empty, mode
                0600, where no file is: a file already there is never
                replaced, nor is a link followed

In check mode nothing is made: an existing folder is only judged. A
refusal fails the task, its result marked "refused" (for a task that
judges it itself, failed_when: false).
"""

import os
import stat

from ansible.plugins.action import ActionBase


def folder_fault(folder, make):
    """Why folder cannot hold backups, or None."""
    if make and not os.path.lexists(folder):
        umask = os.umask(0o077)  # every folder made here is 0700
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as error:
            return f"the backup folder {folder} cannot be made: {error.strerror}"
        finally:
            os.umask(umask)
    try:
        status = os.stat(folder)
    except FileNotFoundError:
        return None if not make else f"the backup folder {folder} is not there"
    except OSError as error:
        return f"the backup folder {folder} cannot be used: {error.strerror}"
    if not stat.S_ISDIR(status.st_mode):
        return f"the backup folder {folder} is not a folder"
    mode = stat.S_IMODE(status.st_mode)
    if mode & 0o022:
        return (f"the backup folder {folder} can be written by other users (mode {mode:04o}): "
                f"make it writable by its owner alone (chmod go-w), or choose another kvxflash_backup_dir")
    if status.st_uid not in (os.geteuid(), 0) and mode & 0o200:
        return (f"the backup folder {folder} belongs to another user (uid {status.st_uid}), who can write in it: "
                f"choose another kvxflash_backup_dir")
    return None


def claim(path):
    """The error of creating path, or None."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as error:
        return f"{path}: {error.strerror}"
    try:
        os.fchmod(fd, 0o600)  # whatever the umask took away
    finally:
        os.close(fd)
    return None


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("folder", "file"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        if ("folder" in args) == ("file" in args):
            return {**result, "failed": True, "msg": "kvxflash_backup_place takes folder or file"}
        path = os.path.expanduser(str(args["file"])) if "file" in args else None
        folder = os.path.expanduser(str(args["folder"])) if path is None else os.path.dirname(path) or "."
        check_mode = self._task.check_mode or self._play_context.check_mode
        fault = folder_fault(folder, make=not check_mode)
        if fault is None and path is not None and not check_mode:
            fault = claim(path)
        if fault is not None:
            return {**result, "failed": True, "refused": True, "msg": fault}
        return {**result, "changed": False}
