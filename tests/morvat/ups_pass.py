#!/usr/bin/python3
"""snmpd `pass` handler serving the UPS card objects of a test.

Usage (as snmpd runs it): ups_pass.py STATE_DIR -g OID | -n OID | -s OID TYPE VALUE

STATE_DIR/objects.json maps an OID text to [type, value] (type as the pass
protocol names it: integer, gauge, timeticks, string). A missing OID is not
served. Each SET is appended to STATE_DIR/sets.log as one line "OID<TAB>TYPE<TAB>VALUE"
(the tests' values hold no tab or newline); the value is stored, so a later
GET sees it.
"""
import json
import os
import sys


def load(state_dir):
    with open(os.path.join(state_dir, "objects.json"), encoding="utf-8") as f:
        return json.load(f)


def main(argv):
    if len(argv) < 4:
        return 0
    state_dir, op, oid = argv[1], argv[2], argv[3]
    objects = load(state_dir)
    if op == "-g":
        entry = objects.get(oid)
        if entry is not None:
            sys.stdout.write("%s\n%s\n%s\n" % (oid, entry[0], entry[1]))
        return 0
    if op == "-n":
        return 0  # no walks in these tests
    if op == "-s" and len(argv) >= 6:
        kind, value = argv[4], " ".join(argv[5:])
        if oid not in objects:
            sys.stdout.write("not-writable\n")
            return 0
        with open(os.path.join(state_dir, "sets.log"), "a", encoding="utf-8") as f:
            f.write("%s\t%s\t%s\n" % (oid, kind, value))
        objects[oid] = [objects[oid][0], value]
        tmp = os.path.join(state_dir, "objects.json.tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(objects, f)
        os.replace(tmp, os.path.join(state_dir, "objects.json"))
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
