#!/usr/bin/env python3
"""Checks the output of factory -j, on standard input, against a reading of
the record of its own.

usage: json_check.py RECORD STATUS

RECORD is the path the tool read and STATUS the status it must report. The
output must be one line of one JSON object that a strict parser takes, with
the keys in order, each value right, and each text field's string mapping
back, code point by byte, to the field's bytes. The exact lines are the
test's own, written out by hand. Prints what is wrong and exits 1, or
exits 0.
"""
import json
import sys
import zlib

RECORD_KEYS = ["status", "format_version", "record_size", "crc", "model_name",
               "serial_number", "factory_mac", "version_text", "reserved",
               "valid"]


def fail(message):
    print(message)
    sys.exit(1)


def strict_object(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        fail("a key stands twice: %r" % keys)
    return pairs


def no_constant(name):
    fail("not JSON: %s" % name)


def text_of(field):
    return field.split(b"\0", 1)[0]


def check_record(pairs, r):
    if [key for key, _ in pairs] != RECORD_KEYS:
        fail("keys: %r" % [key for key, _ in pairs])
    value = dict(pairs)
    u32 = lambda at: int.from_bytes(r[at:at + 4], "little")
    valid = zlib.crc32(r[:8] + bytes(4) + r[12:]) == u32(8)
    wanted = {
        "status": "valid" if valid else "bad_crc",
        "format_version": u32(0),
        "record_size": u32(4),
        "crc": "0x%08X" % u32(8),
        "factory_mac": ":".join("%02X" % b for b in r[76:82]),
        "reserved": "%02X%02X" % (r[98], r[99]),
        "valid": valid,
    }
    for key, want in wanted.items():
        if value[key] != want or type(value[key]) is not type(want):
            fail("%s: %r, not %r" % (key, value[key], want))
    for key, field in (("model_name", r[12:44]), ("serial_number", r[44:76]),
                       ("version_text", r[82:98])):
        try:
            data = value[key].encode("latin-1")
        except UnicodeEncodeError:
            fail("%s holds a code point above 255" % key)
        if data != text_of(field):
            fail("%s maps back to %r, not %r" % (key, data, text_of(field)))


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    path, status = sys.argv[1], sys.argv[2]
    out = sys.stdin.buffer.read()
    if not out.endswith(b"\n") or out.count(b"\n") != 1:
        fail("not exactly one line: %r" % out)
    try:
        line = out[:-1].decode("ascii")
    except UnicodeDecodeError:
        fail("not ASCII: %r" % out)
    try:
        pairs = json.loads(line, object_pairs_hook=strict_object,
                           parse_constant=no_constant)
    except ValueError as error:
        fail("a strict parser refuses it: %s: %s" % (error, line))
    if not isinstance(pairs, list):
        fail("not an object: %s" % line)
    if dict(pairs).get("status") != status:
        fail("status %r, not %r" % (dict(pairs).get("status"), status))

    keys = [key for key, _ in pairs]
    if status in ("valid", "bad_crc"):
        with open(path, "rb") as f:
            r = f.read(100)
        check_record(pairs, r)
    elif status == "no_record":
        if keys != ["status", "reason", "valid"]:
            fail("keys: %r" % keys)
        if dict(pairs)["reason"] not in ("missing", "short", "erased"):
            fail("reason: %r" % dict(pairs)["reason"])
    elif keys != ["status", "error", "valid"]:
        fail("keys: %r" % keys)
    if status != "valid" and dict(pairs)["valid"] is not False:
        fail("valid: %r" % dict(pairs)["valid"])

main()
