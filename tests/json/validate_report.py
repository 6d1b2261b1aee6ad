"""Checks that each file holds exactly one JSON document that the schema
accepts (python3-jsonschema). Usage: validate_report.py SCHEMA FILE...
Prints one line per file that fails and exits 1 when any did."""
import json
import sys

import jsonschema


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failed = 0
    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            document = json.loads(text)
        except json.JSONDecodeError as e:
            print(f"{path}: not one JSON document: {e}")
            failed += 1
            continue
        errors = list(validator.iter_errors(document))
        if errors:
            best = jsonschema.exceptions.best_match(errors)
            where = "/".join(str(p) for p in best.absolute_path)
            print(f"{path}: at /{where}: {best.message}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
