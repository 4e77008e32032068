"""result | kvxflash_outcome(mode): what one run of kvxflash --json told,
read from the JSON document on its standard output (docs/kvxflash.schema.json
in the sources), never from the words of its standard error. mode is the
document's own name of the step: verify, check, backup or update.

The outcome is a dictionary:

  unreadable  None, or why the run cannot be taken at its word, as words
              to follow "kvxflash --verify": its standard output is not one
              document of this mode and schema (a kvxflash without --json,
              one that crashed or was killed, a wrapper that printed
              something else), or its exit status and its document
              disagree on whether it passed. Either way nothing it says
              counts as passed.
  locked      another kvxflash held the driver (error.code "locked"):
              nothing was sent
  passed      the step passed, by its document, and its exit status is 0:
                verify  every controller's result is "equal"
                check   every controller's verdict is "would_flash"
                backup  "backup" is filled in
                update  every controller's result is "passed"
              and no error (verify, check and the update also need at
              least one controller)
  said        the lines that explain the run, for the server's failure
              message (stop.yml). From a document: the reason of every
              controller that did not pass ("controller 0: the image is
              for PCI 1D0F:4A21"), then the error's message. From a run
              without one: Ansible's own message, if any, and the first
              bytes of the run's standard error.

A skipped run (no standard output registered) is unreadable ("did not
run"), not locked and not passed.
"""

import json

SCHEMA = 1

# Enough of a standard error to tell what happened (the tool's banner, its
# first lines, a shell's or a loader's complaint), not a whole flash's.
STDERR_QUOTED = 400

# Each controller's field in a passing step, and the value it must have.
PASSING = {
    "verify": ("result", "equal"),
    "check": ("verdict", "would_flash"),
    "update": ("result", "passed"),
    "backup": None,
}

# What a passing document says, for a disagreement with the exit status.
CLAIMS = {
    "verify": "every controller's ROM holds the image",
    "check": "every controller would be flashed",
    "backup": "the backup was made",
    "update": "every controller passed",
}


def how_it_ended(rc):
    if not isinstance(rc, int):
        return "gave no exit status"
    if rc < 0:
        return f"was killed by signal {-rc}"
    if 128 < rc <= 128 + 64:
        return f"ended with exit status {rc} (128 + signal {rc - 128})"
    return f"ended with exit status {rc}"


def read_document(stdout, mode):
    """(document, None) or (None, what is wrong with standard output)."""
    if not stdout.strip():
        return None, "wrote no JSON document on standard output"
    try:
        document = json.loads(stdout)
    except ValueError:
        return None, "wrote something other than one JSON document on standard output"
    if not isinstance(document, dict) or not isinstance(document.get("tool"), dict) \
            or document["tool"].get("name") != "kvxflash":
        return None, "wrote a JSON document on standard output that is not kvxflash's"
    if type(document.get("schema")) is not int or document["schema"] != SCHEMA:
        return None, (f"wrote a JSON document of schema {document.get('schema')!r}, "
                      f"which this role does not read (it reads schema {SCHEMA})")
    error = document.get("error", False)
    controllers = document.get("controllers")
    if not (error is None or isinstance(error, dict)) or not isinstance(controllers, list) \
            or not all(isinstance(c, dict) for c in controllers):
        return None, "wrote a JSON document without its error and controllers"
    # A usage error names no mode: its message says what was wrong.
    if document.get("mode") != mode and not (document.get("mode") is None and error is not None):
        return None, f"wrote a JSON document of mode {document.get('mode')!r}, not {mode!r}"
    return document, None


def explanation(document, mode):
    said = []
    if PASSING[mode] is not None:
        key, wanted = PASSING[mode]
        for controller in document["controllers"]:
            value = controller.get(key)
            if value == wanted:
                continue
            reason = controller.get("reason")
            if not isinstance(reason, str) or not reason:
                reason = str(value).replace("_", " ")
            said.append(f"controller {controller.get('index', '?')}: {reason}")
    error = document["error"]
    if error is not None:
        message = error.get("message")
        said.append(message if isinstance(message, str) and message else f"error {error.get('code')!r}")
    if not said and PASSING[mode] is not None and not document["controllers"]:
        said.append("its JSON document names no controller")
    return said


def step_passed(document, mode):
    if document["error"] is not None:
        return False
    if mode == "backup":
        return isinstance(document.get("backup"), dict)
    key, wanted = PASSING[mode]
    controllers = document["controllers"]
    return bool(controllers) and all(c.get(key) == wanted for c in controllers)


def what_it_printed(result):
    said = []
    # Ansible's own words where the command could not run (no such file);
    # the command module's message for any other failing exit status says
    # no more than the status.
    message = result.get("msg")
    if isinstance(message, str) and message and message != "non-zero return code":
        said.append(message)
    stderr = result.get("stderr")
    if not isinstance(stderr, str) or not stderr.strip():
        return said + ["nothing on its standard error"]
    quoted = stderr[:STDERR_QUOTED]
    lines = [line.rstrip() for line in quoted.splitlines() if line.strip()] or [""]
    if len(stderr) > STDERR_QUOTED:
        lines[-1] += " [...]"
    return said + [f"its standard error begins (first {len(quoted)} characters):"] + lines


def kvxflash_outcome(result, mode):
    if mode not in PASSING:
        raise ValueError(f"kvxflash_outcome: no step {mode!r}")
    outcome = {"unreadable": None, "locked": False, "passed": False, "said": []}
    stdout = result.get("stdout")
    if not isinstance(stdout, str):
        outcome["unreadable"] = "did not run"
        return outcome
    rc = result.get("rc")
    document, wrong = read_document(stdout, mode)
    if document is None:
        outcome["unreadable"] = f"{wrong}, and {how_it_ended(rc)}"
        outcome["said"] = what_it_printed(result)
        return outcome
    outcome["said"] = explanation(document, mode)
    error = document["error"]
    outcome["locked"] = error is not None and error.get("code") == "locked"
    passed = step_passed(document, mode)
    if passed != (rc == 0):
        outcome["unreadable"] = (f"{how_it_ended(rc)}, but its JSON document says "
                                 + (CLAIMS[mode] if passed else "it did not pass"))
        outcome["locked"] = False
        if passed:
            outcome["said"] = what_it_printed(result)
        return outcome
    outcome["passed"] = passed
    return outcome


class FilterModule:
    def filters(self):
        return {"kvxflash_outcome": kvxflash_outcome}
