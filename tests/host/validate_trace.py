#!/usr/bin/env python3
"""Checks trace files (JSON lines, as `panelhost run --trace` writes them)
against the trace's JSON Schema with Debian's python3-jsonschema, and what a
schema cannot say about a file as a whole: the header line comes first and
only there, and the events are numbered 0, 1, 2, ...

Usage: validate_trace.py SCHEMA TRACE...
Exit 0 when every line of every file is valid; 1 with one line per fault
(FILE:LINE: what); 2 when the schema itself is not a valid schema.
"""
import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError, best_match


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    try:
        Draft202012Validator.check_schema(schema)
    except SchemaError as e:
        print(f"{argv[1]}: not a valid schema: {e.message}")
        return 2
    validator = Draft202012Validator(schema)
    faults = 0

    def fault(path, number, what):
        nonlocal faults
        faults += 1
        print(f"{path}:{number}: {what}")

    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        if not lines:
            fault(path, 0, "no header line")
        for number, line in enumerate(lines, 1):
            try:
                document = json.loads(line)
            except ValueError as e:
                fault(path, number, f"not JSON: {e}")
                continue
            error = best_match(validator.iter_errors(document))
            if error is not None:
                where = "/".join(str(p) for p in error.absolute_path)
                fault(path, number, f"{where}: {error.message}" if where else error.message)
                continue
            header = document.get("event") == "trace"
            if header != (number == 1):
                fault(path, number, "the header line must come first, and only there")
            elif not header and document["seq"] != number - 2:
                fault(path, number, f"seq {document['seq']}, expected {number - 2}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
