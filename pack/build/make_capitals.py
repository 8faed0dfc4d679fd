#!/usr/bin/env python3
"""Writes capitals.inc: the capital of each letter the supported code pages
hold, as Windows takes it when it compares file names.

Windows compares names by their UTF-16 units through its upper-case table:
one unit to one unit, never special casing (no SS for the sharp s), and only
a mapping that leads back (the capital's small letter is the letter itself),
so the dotless i, the long s, the micro sign and the final sigma keep their
own form. A pair matters only where a code page holds both letters (a name
cannot hold the other), so the table lists just those, with the capitals of
ASCII left to the code. The characters come from both converters of this
machine: Python's codecs and iconv, which the packer itself uses.

Run it again after changing the supported code pages:
    python3 pack/build/make_capitals.py > pack/build/capitals.inc
"""
import subprocess

PAGES = [874, 932, 936, 949, 950] + list(range(1250, 1259))
DOUBLE_BYTE = {932, 936, 949, 950}


def sequences(page):
    for lead in range(0x80, 0x100):
        yield bytes([lead])
        if page in DOUBLE_BYTE:
            for trail in range(0x40, 0x100):
                yield bytes([lead, trail])


def characters(page):
    found = set()
    for bytes_ in sequences(page):
        try:
            text = bytes_.decode("cp%d" % page)
        except UnicodeDecodeError:
            continue
        if len(text) == 1:
            found.add(ord(text))
    # iconv skips what it cannot convert; a newline after each sequence keeps
    # the next one from being read as a trail byte.
    data = b"".join(s + b"\n" for s in sequences(page))
    out = subprocess.run(["iconv", "-c", "-f", "CP%d" % page, "-t", "UTF-32LE"], input=data,
                         capture_output=True, check=False).stdout
    found.update(int.from_bytes(out[i:i + 4], "little") for i in range(0, len(out), 4))
    return {c for c in found if c >= 0x80}


def capital(c):
    upper = chr(c).upper()
    if len(upper) != 1 or upper.lower() != chr(c):
        return c
    return ord(upper)


def main():
    pairs = set()
    for page in PAGES:
        held = characters(page)
        pairs.update((c, capital(c)) for c in held if capital(c) != c and capital(c) in held)
    print("// Made by make_capitals.py: a letter and its capital, in the order of the letters.")
    rows = sorted(pairs)
    for start in range(0, len(rows), 6):
        print(" ".join("{0x%04X, 0x%04X}," % pair for pair in rows[start:start + 6]))


if __name__ == "__main__":
    main()
