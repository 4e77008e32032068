#!/usr/bin/python
"""kvxflash_remove: removes directories with everything in them, where
another program (another rollout, another host sharing the folder) may be
removing the same ones at the same moment. An entry that is gone when its
turn comes was removed by that other program, and counts as removed; any
other error (a permission, a read-only file system) fails the task, after
the rest has been removed, and names each entry that is left (the result's
"errors", for a task that judges it itself, failed_when: false).

  kvxflash_remove:
    paths: [/tmp/kvxflash.node_123_456.abcd, ...]
"""

import shutil

from ansible.module_utils.basic import AnsibleModule


def remove_tree(path):
    """The errors of removing path, those of entries gone meanwhile left out."""
    errors = []

    def on_error(_function, name, exc_info):
        if not isinstance(exc_info[1], FileNotFoundError):
            errors.append(f"{name}: {exc_info[1].strerror or exc_info[1]}")

    shutil.rmtree(path, onerror=on_error)
    return errors


def main():
    module = AnsibleModule(argument_spec={"paths": {"type": "list", "elements": "path", "required": True}},
                           supports_check_mode=False)
    errors = [error for path in module.params["paths"] for error in remove_tree(path)]
    if errors:
        module.fail_json(msg="cannot remove " + "; cannot remove ".join(errors), errors=errors)
    module.exit_json(changed=False)


if __name__ == "__main__":
    main()
