#!/usr/bin/env python3
"""Build step: turns the project's .proto files into a C++ header.

protoc's Python generator is run on each schema and the serialized file
descriptor it embeds is taken from its output, together with the byte range
of each message and the options of each packed field. Those are the exact
bytes the message modules register with the protobuf runtime (the Python
generator serializes the descriptor without JSON names, unlike
--descriptor_set_out), so they are taken from the generator itself rather
than rebuilt.

usage: proto_descriptors.py --protoc PROTOC --out HEADER FILE.proto...
"""

import argparse
import ast
import os
import re
import subprocess
import sys
import tempfile

RANGE = re.compile(r"^\s*(?:_globals\['(\w+)'\]|(_\w+))\._serialized_(start|end)\s*=\s*(\d+)\s*$")
PACKED = re.compile(
    r"^\s*(?:_globals\['(\w+)'\]|(_\w+))\.fields_by_name\['(\w+)'\]\._serialized_options\s*=\s*(b'.*')\s*$"
)


def generated_parts(source):
    """(descriptor bytes, [(global, start, end)], [(global, field, options)])"""
    tree = ast.parse(source)
    descriptor = None
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr == "AddSerializedFile"):
            descriptor = node.args[0].value
    if not isinstance(descriptor, bytes):
        sys.exit("proto_descriptors: no serialized descriptor in protoc's output")

    ranges, packed = {}, []
    for line in source.splitlines():
        m = RANGE.match(line)
        if m:
            name = m.group(1) or m.group(2)
            ranges.setdefault(name, {})[m.group(3)] = int(m.group(4))
            continue
        m = PACKED.match(line)
        if m:
            options = ast.literal_eval(m.group(4))
            if options != b"\x10\x01":
                sys.exit(f"proto_descriptors: unexpected field options {options!r}")
            packed.append((m.group(1) or m.group(2), m.group(3)))
    return descriptor, [(n, r["start"], r["end"]) for n, r in ranges.items()], packed


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("protos", nargs="+")
    args = parser.parse_args()

    out = [
        "// Generated at build time from the .proto files by tools/proto_descriptors.py.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "",
        "namespace tessmir::serialization::generated {",
        "",
        "struct SerializedRange { const char *global; int start; int end; };",
        "struct PackedField { const char *message_global; const char *field; };",
        "struct ProtoFile {",
        "    const char *file_name;",
        "    const char *module_name;",
        "    const unsigned char *descriptor;",
        "    std::size_t descriptor_size;",
        "    const SerializedRange *ranges;",
        "    std::size_t range_count;",
        "    const PackedField *packed;",
        "    std::size_t packed_count;",
        "};",
        "",
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for proto in args.protos:
            directory, file_name = os.path.split(os.path.abspath(proto))
            stem = file_name[:-len(".proto")]
            subprocess.run([args.protoc, f"--proto_path={directory}", f"--python_out={tmp}", file_name],
                           check=True)
            with open(os.path.join(tmp, stem + "_pb2.py"), encoding="utf-8") as f:
                descriptor, ranges, packed = generated_parts(f.read())
            out.append(f"inline constexpr unsigned char {stem}_descriptor[{len(descriptor)}] = {{")
            out.append(c_bytes(descriptor))
            out.append("};")
            out.append(f"inline constexpr SerializedRange {stem}_ranges[] = {{")
            out.extend(f'    {{"{n}", {s}, {e}}},' for n, s, e in ranges)
            out.append("};")
            out.append(f"inline constexpr PackedField {stem}_packed[] = {{")
            out.extend(f'    {{"{g}", "{fld}"}},' for g, fld in packed)
            if not packed:
                out.append('    {nullptr, nullptr},')
            out.append("};")
            out.append(
                f'inline constexpr ProtoFile {stem}_proto{{"{file_name}", "{stem}_pb2", {stem}_descriptor, '
                f"sizeof {stem}_descriptor, {stem}_ranges, {len(ranges)}, {stem}_packed, {len(packed)}}};"
            )
            out.append("")
    out.append("}  // namespace tessmir::serialization::generated")
    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    previous = None
    if os.path.exists(args.out):
        with open(args.out, encoding="utf-8") as f:
            previous = f.read()
    if previous != text:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
