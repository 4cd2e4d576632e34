/* Section layout of a gauge module (GNU ld, pei-i386), used with the usual
   page-sized section alignment (0x1000) and 512-byte file alignment.

   Five sections where ld's default script makes seven; only sections with
   identical characteristics share one:
     .text   code                           read, execute
     .data   the records the host writes,   read, write
             and the import tables
             (the loader writes the IAT)
     .rdata  constant records, tables       read
     .edata  the export table               read
     .rsrc   bitmaps, version resource      read, write (as ld marks it)
     .reloc  base relocations               read, discardable
   (and in the debug copy of a module, its DWARF sections after these).
   No section is both writable and executable.

   ld finds the export and resource directories by their output sections'
   names, so .edata and .rsrc stay sections of their own. It finds the import
   directory and the import address table through the symbols ".idata$2",
   ".idata$4", ".idata$5" and ".idata$6" when they are defined, which lets the
   import tables live inside .data. It takes those symbols' values as
   addresses, image base included, and stores them in the directory as they
   are; the directory holds addresses relative to the image base, so the
   symbols are defined as offsets from it, and as absolute symbols: one
   relative to .data would lie below its section, which the debug copy's
   symbol table cannot hold (ld would drop it with a warning on every
   link). The shipped module is the same either way. (The module tests
   load every module through its imports: a wrong directory fails them
   all.)

   Every file-aligned section costs up to 511 bytes of padding; this layout
   keeps each module under 6 KiB besides its bitmaps. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(SORT(.data$*))
    *(.data.*)
    . = ALIGN(4);
    ".idata$2" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$2))
    KEEP (SORT(*)(.idata$3))
    /* An all-zero descriptor ends the import list. */
    LONG (0); LONG (0); LONG (0); LONG (0); LONG (0);
    ".idata$4" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$4))
    ".idata$5" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$5))
    ".idata$6" = ABSOLUTE(. - __image_base__);
    KEEP (SORT(*)(.idata$6))
    KEEP (SORT(*)(.idata$7))
  }
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata)
    *(SORT(.rdata$*))
    *(.rdata.*)
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(SORT(.bss$*))
    *(COMMON)
  }
  .edata BLOCK(__section_alignment__) :
  {
    *(.edata)
  }
  /* Nothing in a module without a C runtime would run constructors,
     destructors or TLS callbacks: code that needs them must not link. */
  .no_runtime (NOLOAD) :
  {
    *(.ctors) *(.ctors.*) *(.dtors) *(.dtors.*) *(.CRT$*) *(.tls) *(.tls$*)
  }
  ASSERT (SIZEOF (.no_runtime) == 0,
          "a gauge module has no C runtime: no constructors, destructors or thread-local data")
  /DISCARD/ :
  {
    *(.debug$S) *(.debug$T) *(.debug$F) *(.drectve) *(.note.GNU-stack) *(.gnu.lto_*)
  }
  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    KEEP (*(.rsrc))
    KEEP (*(SORT(.rsrc$*)))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /* DWARF, in the debug copy only (the shipped module is linked with -s,
     which drops these): after every loaded section, so that the debug copy
     lays out code and data exactly as the shipped module does. */
  .debug_aranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_aranges) }
  .debug_info BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_info) }
  .debug_abbrev BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_abbrev) }
  .debug_line BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line) }
  .debug_line_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_line_str) }
  .debug_str BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_str) }
  .debug_str_offsets BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_str_offsets) }
  .debug_addr BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_addr) }
  .debug_frame BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_frame) }
  .debug_loc BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loc) }
  .debug_loclists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_loclists) }
  .debug_ranges BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_ranges) }
  .debug_rnglists BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_rnglists) }
  .debug_macro BLOCK(__section_alignment__) (NOLOAD) : { *(.debug_macro) }
}
