#!/usr/bin/env python3
# The tests' extraction program, with the command line the preparation tool drives:
#
#   extract.py --keys KEYS [--title-keys TITLEKEYS] [--base BASE] --info INFO
#              [--exefs FOLDER] [--romfs FILE] ARCHIVE
#
# Its archives are the tests' own: a ZIP (info.ini, exefs/..., romfs.bin) whose bytes are
# XORed with the byte named by "fixture_key = HEX" in KEYS, so nothing extracts without the
# user's key file. With --base, what the update's archive lacks comes from the base's.
#
# Also builds the fixtures:
#   extract.py archive OUT KEY TYPE TITLE [EXEFS_FOLDER|-] [ROMFS_FILE|-]
#   extract.py package OUT FILE...          (a PFS0 file system of the files)
#
# Test behaviours, chosen by a file of that name in the current folder's "backend-test": "hang" (sleeps until killed, after writing its pid to
# backend-test/pids), "fail" (exits 3), "signal" (kills itself), "bad-romfs".
import io
import os
import signal
import struct
import sys
import time
import zipfile


def key_of(path):
    for line in open(path, encoding="utf-8"):
        name, _, value = line.partition("=")
        if name.strip() == "fixture_key":
            return int(value.strip(), 16)
    sys.exit("extract: %s holds no fixture_key" % path)


def xor(data, key):
    return bytes(b ^ key for b in data)


def open_archive(path, key):
    data = xor(open(path, "rb").read(), key)
    try:
        return zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile:
        sys.exit("extract: %s does not decrypt with these keys" % path)


def behaviour(name):
    return os.path.exists(os.path.join("backend-test", name))


def extract(argv):
    opts = {}
    rest = []
    i = 0
    while i < len(argv):
        if argv[i].startswith("--"):
            opts[argv[i]] = argv[i + 1]
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    if len(rest) != 1 or "--keys" not in opts or "--info" not in opts:
        sys.exit("extract: usage: --keys KEYS --info INFO [--exefs D] [--romfs F] ARCHIVE")
    if behaviour("hang"):
        with open(os.path.join("backend-test", "pids"), "a") as f:
            f.write("%d\n" % os.getpid())
        while True:
            time.sleep(1)
    if behaviour("fail"):
        sys.exit(3)
    if behaviour("signal"):
        os.kill(os.getpid(), signal.SIGKILL)
    key = key_of(opts["--keys"])
    z = open_archive(rest[0], key)
    base = open_archive(opts["--base"], key) if "--base" in opts else None
    with open(opts["--info"], "wb") as f:
        f.write(z.read("info.ini"))
    if "--exefs" in opts:
        names = [n for n in z.namelist() if n.startswith("exefs/") and len(n) > 6]
        for n in names:
            with open(os.path.join(opts["--exefs"], n[6:]), "wb") as f:
                f.write(z.read(n))
    if "--romfs" in opts:
        src = z if "romfs.bin" in z.namelist() else base
        data = src.read("romfs.bin")
        if behaviour("bad-romfs"):
            data = b"\0" * 100
        with open(opts["--romfs"], "wb") as f:
            f.write(data)


def build_archive(out, key, kind, title, exefs, romfs):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("info.ini", "[Archive]\ntype=%s\ntitle=%s\n" % (kind, title))
        if exefs != "-":
            for n in sorted(os.listdir(exefs)):
                z.write(os.path.join(exefs, n), "exefs/" + n)
        if romfs != "-":
            z.write(romfs, "romfs.bin")
    open(out, "wb").write(xor(buf.getvalue(), int(key, 16)))


def build_package(out, files):
    names = b""
    entries = b""
    data = b""
    for path in files:
        body = open(path, "rb").read()
        entries += struct.pack("<QQII", len(data), len(body), len(names), 0)
        names += os.path.basename(path).encode() + b"\0"
        data += body
    while len(names) % 16:
        names += b"\0"
    head = b"PFS0" + struct.pack("<III", len(files), len(names), 0)
    open(out, "wb").write(head + entries + names + data)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "archive":
        build_archive(*sys.argv[2:8])
    elif len(sys.argv) > 1 and sys.argv[1] == "package":
        build_package(sys.argv[2], sys.argv[3:])
    else:
        extract(sys.argv[1:])
