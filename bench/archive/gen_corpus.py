#!/usr/bin/env python3
"""Writes a reproducible corpus of mixed files for the archive benchmark.

Usage: gen_corpus.py FOLDER TOTAL_MB
       gen_corpus.py --small FOLDER FILES

About a third of the files are text (words, well compressible), a third
binary noise (incompressible) and a third structured binary (records with
repeating fields, partly compressible), spread over nested folders with short
names (stored names hold 50 bytes). By size: most files are small, a few
large, up to TOTAL_MB in all; with --small, FILES files of 4 to 40 KB but one
in twenty of 200 bytes to 4 KB, where the work per file outweighs the bytes.
"""
import os
import random
import sys

WORDS = ("instalace databáze server klient soubor složka archiv položka "
         "the of and to in is that for it as was with be by on not he this "
         "setup launcher framework quorb zeda kelvara registry message error").split()


def text(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 14))) + "\n"
        out.append(line)
        n += len(line.encode())
    return "".join(out).encode()[:size]


def noise(rng, size):
    return rng.randbytes(size)


def records(rng, size):
    out = bytearray()
    i = 0
    while len(out) < size:
        out += i.to_bytes(4, "little") + rng.randbytes(4) + b"\x00" * 8 + b"REC%06d" % (i % 1000)
        i += 1
    return bytes(out[:size])


KINDS = [("txt", text), ("bin", noise), ("dat", records)]


def write(rng, folder, index, size):
    ext, make = KINDS[index % 3]
    sub = os.path.join(folder, "d%02d" % (index % 23), "s%d" % (index % 7))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.%s" % (index, ext)), "wb") as f:
        f.write(make(rng, size))


def main():
    rng = random.Random(20261214)
    written, index = 0, 0
    if sys.argv[1] == "--small":
        folder, files = sys.argv[2], int(sys.argv[3])
        for index in range(files):
            size = rng.randint(4_000, 40_000) if rng.random() < 0.95 else rng.randint(200, 4_000)
            write(rng, folder, index, size)
            written += size
        print("%d files, %d bytes" % (files, written))
        return
    folder, total_mb = sys.argv[1], int(sys.argv[2])
    total = total_mb * 1024 * 1024
    while written < total:
        roll = rng.random()
        if roll < 0.95:
            size = rng.randint(200, 40_000)
        elif roll < 0.995:
            size = rng.randint(100_000, 1_000_000)
        else:
            size = rng.randint(4_000_000, 12_000_000)
        size = min(size, total - written)
        write(rng, folder, index, size)
        written += size
        index += 1
    print("%d files, %d bytes" % (index, written))


if __name__ == "__main__":
    main()
