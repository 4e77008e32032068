#!/usr/bin/python3
"""Checks JSON documents against a JSON Schema (draft 2020-12) with Debian's
python3-jsonschema, for the end-to-end tests of kvxflash --json.

    json_schema_check.py SCHEMA DOCUMENT...

Each DOCUMENT is a file holding one JSON document. Every error is printed,
named by its file and the path inside the document, on standard output.
Exit status 0 when every document is valid, 1 when one is not, 2 when the
checker itself cannot run (no jsonschema, an unreadable file, a schema that
is not valid itself): the test fails then too, saying why.
"""

import json
import sys

try:
    import jsonschema
except ImportError as error:
    print(
        "python3-jsonschema is not installed for %s (%s): tools/deps.sh test installs it"
        % (sys.executable, error)
    )
    sys.exit(2)


def main(argv):
    if len(argv) < 3:
        print("usage: json_schema_check.py SCHEMA DOCUMENT...")
        return 2
    try:
        with open(argv[1], encoding="utf-8") as schema_file:
            schema = json.load(schema_file)
        jsonschema.Draft202012Validator.check_schema(schema)
    except (OSError, ValueError, jsonschema.exceptions.SchemaError) as error:
        print("the schema %s cannot be used: %s" % (argv[1], error))
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    invalid = 0
    for path in argv[2:]:
        try:
            with open(path, encoding="utf-8") as document_file:
                document = json.load(document_file)
        except (OSError, ValueError) as error:
            print("%s: not a JSON document: %s" % (path, error))
            invalid += 1
            continue
        errors = validator.iter_errors(document)
        for error in sorted(errors, key=lambda e: [str(part) for part in e.absolute_path]):
            where = "/".join(str(part) for part in error.absolute_path)
            print("%s: at /%s: %s" % (path, where, error.message))
            invalid += 1
    return 1 if invalid else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
