#!/usr/bin/env python3
"""Checks one architecture of a Mach-O library (thin or universal) as a Mac would.

  macho-check.py signature LIBRARY ARCH
      The slice carries a code signature whose code directory hashes every
      page of the slice up to the signature (SHA-256), and whose special
      slots match the blobs beside it. Apple silicon refuses to load a
      library without one.
  macho-check.py imports LIBRARY ARCH SDK [WEAK_SYMBOL...]
      Every symbol the slice imports is exported, for that architecture, by
      the library it names (two-level namespace), as the SDK's text stubs
      (.tbd) list them, following re-exports; and none is a weak import
      except those named.

Prints one line on success; on failure, what is wrong, and exits with 1.
"""
import hashlib
import os
import struct
import subprocess
import sys

import yaml

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPES = {"x86_64": 0x01000007, "arm64": 0x0100000C}
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_HASHTYPE_SHA256 = 2


def fail(message):
    print("FAIL " + message, file=sys.stderr)
    sys.exit(1)


def slice_of(data, arch):
    """The bytes of the architecture's slice."""
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic == FAT_MAGIC:
        (count,) = struct.unpack_from(">I", data, 4)
        for i in range(count):
            cputype, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            if cputype == CPU_TYPES[arch]:
                return data[offset:offset + size]
        fail(f"no {arch} slice")
    magic, cputype = struct.unpack_from("<Ii", data, 0)
    if magic != MH_MAGIC_64 or cputype != CPU_TYPES[arch]:
        fail(f"not a 64-bit {arch} Mach-O file")
    return data


def check_signature(path, arch):
    macho = slice_of(open(path, "rb").read(), arch)
    ncmds, _ = struct.unpack_from("<II", macho, 16)
    offset = 32
    signature = None
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", macho, offset)
        if cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", macho, offset + 8)
        offset += cmdsize
    if signature is None:
        fail(f"{path} ({arch}): no code signature; Apple silicon refuses to load it")
    dataoff, datasize = signature
    blob = macho[dataoff:dataoff + datasize]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        fail(f"{path} ({arch}): the signature is no embedded signature")
    blobs = {}
    for i in range(count):
        kind, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        (length,) = struct.unpack_from(">I", blob, at + 4)
        blobs[kind] = blob[at:at + length]
    directory = blobs.get(0)
    if directory is None or struct.unpack_from(">I", directory, 0)[0] != CSMAGIC_CODEDIRECTORY:
        fail(f"{path} ({arch}): the signature has no code directory")
    (_, _, version, flags, hash_offset, ident_offset, special_slots, code_slots, code_limit, hash_size, hash_type,
     _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory, 0)
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        fail(f"{path} ({arch}): the code directory hashes with type {hash_type}, not SHA-256")
    if code_limit != dataoff:
        fail(f"{path} ({arch}): the signature covers {code_limit} bytes, not the {dataoff} before it")
    page = 1 << page_shift if page_shift else code_limit
    if code_slots != (code_limit + page - 1) // page:
        fail(f"{path} ({arch}): {code_slots} page hashes for {code_limit} bytes")
    for i in range(code_slots):
        expected = directory[hash_offset + 32 * i:hash_offset + 32 * (i + 1)]
        actual = hashlib.sha256(macho[i * page:min((i + 1) * page, code_limit)]).digest()
        if expected != actual:
            fail(f"{path} ({arch}): page {i} does not match its hash; the signature is invalid")
    for slot in range(1, special_slots + 1):
        expected = directory[hash_offset - 32 * slot:hash_offset - 32 * (slot - 1)]
        if slot in blobs:
            if hashlib.sha256(blobs[slot]).digest() != expected:
                fail(f"{path} ({arch}): special slot {slot} does not match its blob")
        elif expected != bytes(32):
            fail(f"{path} ({arch}): special slot {slot} names a blob that is not there")
    identifier = directory[ident_offset:directory.index(b"\0", ident_offset)].decode()
    kind = "ad-hoc" if flags & 0x2 else "signed"
    print(f"{path} ({arch}): valid {kind} signature of {code_slots} pages, identifier {identifier}")


class StubLoader(getattr(yaml, "CSafeLoader", yaml.SafeLoader)):
    """Reads a text stub's documents, whatever their tag, as plain mappings."""


StubLoader.add_multi_constructor("!", lambda loader, _, node: loader.construct_mapping(node, deep=True))


class Stubs:
    """The SDK's text stub documents by install name, read as they are needed."""

    def __init__(self, sdk):
        self.sdk = sdk
        self.documents = {}
        self.read = set()

    def get(self, install_name):
        if install_name not in self.documents:
            stem = os.path.splitext(install_name)[0] if install_name.endswith(".dylib") else install_name
            path = os.path.join(self.sdk, stem.lstrip("/") + ".tbd")
            if path not in self.read and os.path.exists(path):
                self.read.add(path)
                with open(path) as stream:
                    for document in yaml.load_all(stream, Loader=StubLoader):
                        if isinstance(document, dict) and "install-name" in document:
                            self.documents.setdefault(document["install-name"], document)
        return self.documents.get(install_name)


def exported(documents, install_name, target, symbol, seen):
    document = documents.get(install_name)
    if document is None or install_name in seen:
        return False
    seen.add(install_name)
    for section in ("exports", "reexports"):
        for entry in document.get(section, []) or []:
            if target not in entry.get("targets", []):
                continue
            for kind in ("symbols", "weak-symbols", "thread-local-symbols"):
                if symbol in (entry.get(kind) or []):
                    return True
    for entry in document.get("reexported-libraries", []) or []:
        if target in entry.get("targets", []):
            for library in entry.get("libraries", []):
                if exported(documents, library, target, symbol, seen):
                    return True
    return False


def tool(name):
    for candidate in [name] + [f"{name}-{v}" for v in range(20, 10, -1)]:
        for folder in os.environ.get("PATH", "").split(os.pathsep):
            if os.access(os.path.join(folder, candidate), os.X_OK):
                return candidate
    fail(f"{name} not found (Debian package llvm)")


def check_imports(path, arch, sdk, allowed_weak):
    headers = subprocess.run([tool("llvm-objdump"), "--macho", f"--arch={arch}", "--private-headers", path],
                             check=True, capture_output=True, text=True).stdout
    # The libraries in load order: nm names each by its short name.
    libraries = {}
    lines = headers.splitlines()
    for i, line in enumerate(lines):
        if line.strip().startswith("cmd LC_LOAD") and "DYLIB" in line:
            name = next(l.split()[1] for l in lines[i:] if l.strip().startswith("name "))
            short = os.path.basename(name).split(".")[0]
            libraries[short] = name
    listing = subprocess.run([tool("llvm-nm"), "-m", "-u", f"--arch={arch}", path],
                             check=True, capture_output=True, text=True).stdout
    documents = Stubs(sdk)
    target = f"{arch}-macos"
    problems, count = [], 0
    for line in listing.splitlines():
        words = line.split()
        if not words or words[0] != "(undefined)":
            continue
        count += 1
        weak = "weak" in words
        symbol = words[-3] if "(from" in words else words[-1]
        origin = line[line.rindex("(from ") + 6:-1] if "(from " in line else None
        if weak and symbol not in allowed_weak:
            problems.append(f"{symbol} is a weak import")
        if origin not in libraries:
            problems.append(f"{symbol} comes from {origin}, which the library does not link")
        elif not exported(documents, libraries[origin], target, symbol, set()):
            problems.append(f"{symbol} is not exported by {libraries[origin]} for {target}")
    if count == 0:
        fail(f"{path} ({arch}): no imports found")
    if problems:
        fail(f"{path} ({arch}):\n    " + "\n    ".join(problems))
    print(f"{path} ({arch}): all {count} imports resolve in the SDK's stubs for {target}, none weak")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "signature":
        check_signature(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 5 and sys.argv[1] == "imports":
        check_imports(sys.argv[2], sys.argv[3], sys.argv[4], set(sys.argv[5:]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
