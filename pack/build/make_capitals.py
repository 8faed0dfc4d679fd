#!/usr/bin/env python3
"""Writes capitals.inc: the capital of every letter of the Basic Multilingual
Plane beyond ASCII, as Windows takes it when it compares file names.

Windows compares names by their UTF-16 units through its upper-case table:
one unit to one unit, by the simple mapping (a letter with a subscript iota
has its titlecase form for capital, where the full mapping would give two),
never special casing (no SS for the sharp s), and only a mapping that leads
back (the capital's small letter is the letter itself), so the dotless i, the
long s, the micro sign and the final sigma keep their own form. UTF-8 names
hold every character, so the table holds every such pair; an ANSI name holds
fewer, and each letter has one capital, so the same table serves it. Beyond
the plane (units of surrogate pairs) nothing is folded, and the capitals of
ASCII are left to the code. The characters come from this machine's Python
(its Unicode version is written at the top).

Run it again with a newer Python for a newer Unicode:
    python3 pack/build/make_capitals.py > pack/build/capitals.inc
"""
import unicodedata


def capital(c):
    letter = chr(c)
    upper = letter.upper()
    if len(upper) != 1:
        upper = letter.title()
    if len(upper) != 1 or upper.lower() != letter:
        return c
    return ord(upper)


def main():
    pairs = [(c, capital(c)) for c in range(0x80, 0x10000)
             if not 0xD800 <= c < 0xE000 and capital(c) != c]
    print("// Made by make_capitals.py from Unicode %s: a letter and its capital, in the order of the letters."
          % unicodedata.unidata_version)
    for start in range(0, len(pairs), 6):
        print(" ".join("{0x%04X, 0x%04X}," % pair for pair in pairs[start:start + 6]))


if __name__ == "__main__":
    main()
