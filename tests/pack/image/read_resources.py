#!/usr/bin/python3
"""Prints what pefile reads from a Windows executable, one fact per line, for
the packer's tests to compare with what they put in:

  checksum STORED COMPUTED
  fixed FileVersion|ProductVersion A.B.C.D
  string TABLE KEY VALUE          (KEY and VALUE as UTF-8 in hex)
  icon ID WIDTH HEIGHT BITS DATA  (the image of the first icon group, in hex)
  text ID VALUE                   (string-table strings, UTF-8 in hex)
  manifest DATA                   (hex)
"""
import sys

import pefile

RT_ICON, RT_STRING, RT_GROUP_ICON, RT_MANIFEST = 3, 6, 14, 24


def data_of(pe, entry):
    leaf = entry.directory.entries[0].data.struct
    return pe.get_data(leaf.OffsetToData, leaf.Size)


def main(path):
    pe = pefile.PE(path)
    print("checksum", pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum())
    if hasattr(pe, "VS_FIXEDFILEINFO"):
        f = pe.VS_FIXEDFILEINFO[0]
        for name, high, low in (("FileVersion", f.FileVersionMS, f.FileVersionLS),
                                ("ProductVersion", f.ProductVersionMS, f.ProductVersionLS)):
            print("fixed", name, "%d.%d.%d.%d" % (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF))
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                for key, value in table.entries.items():
                    print("string", table.LangID.decode(), key.hex(), value.hex() or "-")
    by_type = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None).entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        by_type[entry.id] = entry
    icons = {}
    if RT_ICON in by_type:
        for entry in by_type[RT_ICON].directory.entries:
            icons[entry.id] = data_of(pe, entry)
    if RT_GROUP_ICON in by_type:
        group = data_of(pe, by_type[RT_GROUP_ICON].directory.entries[0])
        count = int.from_bytes(group[4:6], "little")
        for i in range(count):
            e = group[6 + 14 * i:20 + 14 * i]
            icon_id = int.from_bytes(e[12:14], "little")
            bits = int.from_bytes(e[6:8], "little")
            print("icon", icon_id, e[0] or 256, e[1] or 256, bits, icons[icon_id].hex())
    if RT_STRING in by_type:
        for entry in by_type[RT_STRING].directory.entries:
            for string_id, value in sorted(entry.directory.strings.items()):
                print("text", string_id, value.encode("utf-8").hex() or "-")
    if RT_MANIFEST in by_type:
        print("manifest", data_of(pe, by_type[RT_MANIFEST].directory.entries[0]).hex())


if __name__ == "__main__":
    main(sys.argv[1])
