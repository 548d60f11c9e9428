#!/usr/bin/python3
# Checks JSON documents against a JSON Schema (draft 7) with Debian's
# python3-jsonschema: check-json-schema.py SCHEMA FILE... Prints what is
# wrong and exits 1 when a document does not fit; 0 when all fit.
import json
import sys

import jsonschema

with open(sys.argv[1], encoding="utf-8") as f:
    schema = json.load(f)
jsonschema.Draft7Validator.check_schema(schema)
validator = jsonschema.Draft7Validator(schema)
failed = False
for path in sys.argv[2:]:
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for error in validator.iter_errors(document):
        failed = True
        print(f"{path}: {'/'.join(str(p) for p in error.absolute_path)}: {error.message}")
sys.exit(1 if failed else 0)
