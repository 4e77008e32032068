"""kvxflash_report: the fleet report of report.yml, written on the control
node (where this action runs, in ansible-playbook's own process) from what
each server's kvxflash --info --json printed.

  servers: [NAME...]       the servers asked, in the play's order; each
                           one's results are read from its variables: the
                           temporary directory made for the image
                           (kvxflash_report_tmp), its copy
                           (kvxflash_report_copy) and the run
                           (kvxflash_report_info)
  image: PATH              the image on the control node that was copied
                           to the servers ("" for none)
  image_on_server: PATH    or the image's path on the servers ("" for none)
  json: PATH               the report of the whole fleet:
                             {"image": {"path": PATH, "copied": BOOL} | null,
                              "servers": {NAME: the server's document},
                              "unreachable": {NAME: Ansible's message},
                              "failed": {NAME: why it could not be asked}}
  csv: PATH                one row per controller of every document
                           (COLUMNS): its ROM's SHA-256 and images, empty
                           for a controller that could not be read, and
                           whether it holds the image (yes or no; empty
                           without an image, when not read, or when the
                           image file could not be loaded)

A server could not be asked when it was unreachable, when the image could
not be put on it, when kvxflash printed no document, when the document has
an error (the run ended before the controllers: no driver, the lock
held...), when a controller could not be read, when kvxflash could not load
the image file, or when kvxflash failed for a reason that none of these,
nor a ROM without the image, tells. A
document that the tool printed is kept in "servers" whatever it says, and
its controllers have their rows.

Each file is written whole to a new file beside it, then renamed over the
path: a reader never sees half a report, and a link at the path is
replaced, never followed. The folder is made where it is missing. In check
mode nothing is written.

The result holds the table that callback_plugins/kvxflash_report.py prints
at the end ("table", its lines) and the servers not asked, each with why
("not_asked").
"""

import csv
import io
import json
import os
import tempfile

from ansible.plugins.action import ActionBase

COLUMNS = ["server", "controller", "pci", "chip", "rom_sha256", "images", "holds_image"]
NAMED = 3  # server names shown per line of the table, before "and N more"
SHA256_SHOWN = 16  # hex digits of a ROM's SHA-256 in the table (the CSV has them all)
# The statuses of an image that kvxflash could not compare because the file
# itself could not be loaded (or is no option ROM).
IMAGE_FILE_FAULTS = ("open_image", "read_image", "bad_image", "no_memory")


def one_line(text):
    return " ".join(str(text).split())


def last_words(run):
    """What the tool said last on standard error, or why it did not run."""
    said = [line.strip() for line in str(run.get("stderr", "")).splitlines() if line.strip()]
    return said[-1] if said else one_line(run.get("msg", ""))


def image_fault(controller):
    """Why the image file could not be compared with the controller's ROM,
    or None: kvxflash could not load it (a path missing on the server, a
    file that is no option ROM). Another device's image, or one larger than
    the chip, is simply not held."""
    for held in controller.get("holds") or []:
        if held.get("result") == "not_compared" and held.get("status") in IMAGE_FILE_FAULTS:
            return f"{held.get('file')}: {held.get('reason')}"
    return None


def fault_of(document, run, image):
    """Why the run that printed document failed, or None."""
    error = document.get("error")
    if error:
        return error.get("message") or error.get("code") or "kvxflash ended early"
    unread = [f"controller {c['index']}: {c.get('reason') or 'not read'}"
              for c in document["controllers"] if c.get("read") is False]
    if unread:
        return "; ".join(unread)
    faults = list(dict.fromkeys(filter(None, map(image_fault, document["controllers"]))))
    if faults:
        return "; ".join(faults)
    # With an image, a ROM that does not hold it ends the run with 255.
    without_image = image and any(not holds(c) for c in document["controllers"])
    if run["rc"] != 0 and not without_image:
        said = last_words(run)
        return f"kvxflash ended with exit status {run['rc']}" + (f": {said}" if said else "")
    return None


def answer_of(host, image):
    """(document or None, why the server could not be asked or None, unreachable)."""
    steps = {name: host.get(name) for name in ("kvxflash_report_tmp", "kvxflash_report_copy",
                                               "kvxflash_report_info")}
    for name, step in steps.items():
        if not isinstance(step, dict):
            continue
        if step.get("unreachable"):
            return None, one_line(step.get("msg", "")), True
        if step.get("failed") and name != "kvxflash_report_info":
            return None, "the image could not be put on the server: " + one_line(step.get("msg", "")), False
    run = steps["kvxflash_report_info"]
    if not isinstance(run, dict) or "rc" not in run:
        return None, "kvxflash was not run", False
    try:
        document = json.loads(str(run.get("stdout", "")))
    except ValueError:
        document = None
    if not isinstance(document, dict) or not isinstance(document.get("controllers"), list):
        said = last_words(run)
        why = f"kvxflash printed no JSON document (exit status {run['rc']})"
        return None, why + (f": {said}" if said else ""), False
    return document, fault_of(document, run, image), False


def holds(controller):
    return any(held.get("holds") for held in controller.get("holds") or [])


def holds_text(controller):
    if holds(controller):
        return "yes"
    return "" if image_fault(controller) else "no"


def images_text(controller):
    """The chain of images, "x86@0x0+efi@0x10000"; "none" without an option ROM."""
    def kind(image):
        return image["code_type"] if image["code_type"] != "other" else f"other({image['code_type_value']})"
    images = controller.get("images") or []
    return "+".join(f"{kind(image)}@0x{image['offset']:x}" for image in images) or "none"


def rows_of(server, document, image):
    for controller in document["controllers"]:
        chip = controller.get("chip")
        pci = controller.get("pci")
        read = controller.get("read") is True and controller.get("rom") is not None
        yield {
            "server": server,
            "controller": controller["index"],
            "pci": f"{pci['vendor']}:{pci['device']}" if pci else "",
            "chip": chip["name"] if chip else "not identified",
            "rom_sha256": controller["rom"]["sha256"] if read else "",
            "images": images_text(controller) if read else "",
            "holds_image": holds_text(controller) if image and read else "",
        }


def some(names):
    """A few of names, and how many more."""
    unique = list(dict.fromkeys(names))
    shown = ", ".join(unique[:NAMED])
    return shown + (f" and {len(unique) - NAMED} more" if len(unique) > NAMED else "")


def table(rows, image_name, not_asked, servers, written):
    """The lines printed at the end: how many controllers hold the image,
    then each other content, then the controllers not read, then the
    servers that could not be asked."""
    groups = {}  # content -> its rows, the image first, then in the order met
    if image_name:
        groups[image_name] = []
    for row in rows:
        if row["holds_image"] == "yes":
            content = image_name
        elif row["rom_sha256"]:
            content = f"ROM {row['rom_sha256'][:SHA256_SHOWN]} {row['images']}"
        else:
            content = "not read"
        groups.setdefault(content, []).append(row)
    ordered = sorted(groups.items(), key=lambda g: (g[0] != image_name, g[0] == "not read", -len(g[1])))
    width = max([len("content")] + [len(content) for content in groups])
    lines = [f"kvxflash fleet report: {written}",
             f"  controllers  {'content':<{width}}  servers"]
    lines += [f"  {len(held):>11}  {content:<{width}}  {some(row['server'] for row in held)}".rstrip()
              for content, held in ordered]
    lines.append(f"  could not be asked: {len(not_asked)} of {len(servers)} servers")
    lines += [f"    {server}: {one_line(why)}" for server, why in not_asked.items()]
    return lines


def write(path, text):
    """text as the file at path, whole or not at all; the error or None."""
    folder = os.path.dirname(path) or "."
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        return f"the report's folder {folder} cannot be made: {error.strerror}"
    umask = os.umask(0)
    os.umask(umask)
    try:
        fd, new = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(path)}.")
    except OSError as error:
        return f"{path}: {error.strerror}"
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as out:
            os.fchmod(out.fileno(), 0o666 & ~umask)
            out.write(text)
        os.rename(new, path)
    except OSError as error:
        os.unlink(new)
        return f"{path}: {error.strerror}"
    return None


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("servers", "image", "image_on_server", "json", "csv"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        if not isinstance(args.get("servers"), list) or not args.get("json") or not args.get("csv"):
            return {**result, "failed": True, "msg": "kvxflash_report takes servers, json and csv"}
        copied = str(args.get("image") or "")
        on_server = str(args.get("image_on_server") or "")
        image = {"path": copied or on_server, "copied": bool(copied)} if copied or on_server else None
        image_name = os.path.basename(image["path"]) if image else None
        hostvars = task_vars["hostvars"]
        report = {"image": image, "servers": {}, "unreachable": {}, "failed": {}}
        rows, not_asked = [], {}
        for server in args["servers"]:
            document, why, unreachable = answer_of(hostvars[server], image)
            if document is not None:
                report["servers"][server] = document
                rows += rows_of(server, document, image)
            if why is not None:
                report["unreachable" if unreachable else "failed"][server] = why
                not_asked[server] = f"unreachable: {why}" if unreachable else why
        out = io.StringIO()
        writer = csv.DictWriter(out, COLUMNS, lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
        paths = [os.path.expanduser(str(args["json"])), os.path.expanduser(str(args["csv"]))]
        if self._task.check_mode or self._play_context.check_mode:
            written = "not written (check mode)"
        else:
            for path, text in zip(paths, [json.dumps(report, indent=2) + "\n", out.getvalue()]):
                fault = write(path, text)
                if fault is not None:
                    return {**result, "failed": True, "msg": fault}
            written = " and ".join(paths)
        return {**result, "changed": False, "not_asked": not_asked,
                "table": table(rows, image_name, not_asked, args["servers"], written)}
