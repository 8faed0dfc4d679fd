/* The stub's image in three sections, so that its headers fit in one 512-byte
   file block and the padding to the next block is paid twice instead of five
   times (once, when the build has moved the relocations). Everything that is only read goes into one block of file bytes:
   resources, code, constants and the import tables (the loaders make the
   import address table writable while they fill it). Uninitialised data
   stays apart, being the only writable part, and costs no file bytes.

   The resources come first because the linker takes the resource directory
   to be the start of the section named .rsrc; the build renames the section
   to .text and makes it read-only and executable after the link. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .rsrc __image_base__ + __section_alignment__ :
  {
    KEEP (*(.rsrc))
    KEEP (*(.rsrc$*))
    . = ALIGN(4);
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
    *(.rdata)
    *(SORT(.rdata$*))
    /* The linker finds the import directory and the import address table
       by these names; without an output section named .idata it needs them
       as image-relative symbols. */
    ".idata$2" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$2))
    KEEP (SORT(*)(.idata$3))
    LONG (0); LONG (0); LONG (0); LONG (0); LONG (0);
    /* The import lookup tables are left out: with none, the loaders read
       the names from the import address table itself, before they
       overwrite it, which saves four bytes per imported function. */
    ".idata$4" = ABSOLUTE(. - __image_base__);
    ".idata$5" = ABSOLUTE(. - __image_base__);
    __IAT_start__ = .;
    KEEP (SORT(*)(.idata$5))
    __IAT_end__ = .;
    ".idata$6" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$6))
    /* Each function of an import library brings four bytes here that only
       tie it to its library's descriptor at link time; the loaders never read
       them. What stays are the library names, from the libraries' tails. */
    KEEP (SORT(*)(EXCLUDE_FILE(*s[0-9][0-9][0-9][0-9][0-9].o) .idata$7))
  }
  /* Initialised data would give this section file bytes for all of it; the
     stub has none. The link refuses any section this script does not place
     (--orphan-handling=error), so that none adds to the image unnoticed.
     A page of address space is left free before it: the build moves the base
     relocations there, to the end of the section above, after the link. */
  .bss ALIGN(. + __section_alignment__, __section_alignment__) :
  {
    *(.bss)
    *(COMMON)
    /* zlib's objects bring empty data sections along; any bytes in them
       would give this section file bytes. */
    *(.data)
  }
  /* The linker makes the base relocations only in a section of their own,
     after every section they fix; fold_relocations moves them. */
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /* The stub is linked stripped, so debug information is dropped here too. */
  /DISCARD/ :
  {
    *(.idata$4)
    *(.idata$7)
    /* Unwind tables of zlib's objects: nothing in the stub unwinds. */
    *(.eh_frame)
    *(.debug_*)
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
    *(.debug$S)
    *(.debug$T)
    *(.debug$F)
  }
}
