"""Checks the project's ONNX schema against the descriptors of the installed onnx package.

Usage: check_schema.py DESCRIPTOR_SET
Every message, field (number, type, label, type name) and enum value of either side must be in the
other. Exit 0 when they agree; otherwise each difference is printed and the exit status is 1.
"""
import sys

from google.protobuf import descriptor_pb2
from onnx import onnx_ml_pb2


def fields_of(msg, prefix, out):
    for f in msg.field:
        out[f"{prefix}.{f.name}"] = (f.number, f.type, f.label, f.type_name.lstrip("."),
                                     f.HasField("oneof_index"))
    for e in msg.enum_type:
        enums_of(e, f"{prefix}.{e.name}", out)
    for n in msg.nested_type:
        out[f"{prefix}.{n.name}"] = ("message",)
        fields_of(n, f"{prefix}.{n.name}", out)


def enums_of(enum, prefix, out):
    out[prefix] = ("enum",)
    for v in enum.value:
        out[f"{prefix}.{v.name}"] = ("value", v.number)


def collect(fdp):
    out = {}
    for m in fdp.message_type:
        out[f"onnx.{m.name}"] = ("message",)
        fields_of(m, f"onnx.{m.name}", out)
    for e in fdp.enum_type:
        enums_of(e, f"onnx.{e.name}", out)
    return out


def main(argv):
    fds = descriptor_pb2.FileDescriptorSet()
    with open(argv[1], "rb") as f:
        fds.ParseFromString(f.read())
    ours = [f for f in fds.file if f.package == "onnx"]
    if len(ours) != 1:
        print(f"expected one file in package onnx, found {len(ours)}")
        return 1
    theirs = descriptor_pb2.FileDescriptorProto()
    onnx_ml_pb2.DESCRIPTOR.CopyToProto(theirs)
    a, b = collect(ours[0]), collect(theirs)
    problems = []
    for key in sorted(set(a) | set(b)):
        if key not in a:
            problems.append(f"missing in project schema: {key} {b[key]}")
        elif key not in b:
            problems.append(f"not in onnx package: {key} {a[key]}")
        elif a[key] != b[key]:
            problems.append(f"differs: {key}: project {a[key]} onnx {b[key]}")
    for p in problems:
        print(p)
    print(f"checked {len(a)} schema entries")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
