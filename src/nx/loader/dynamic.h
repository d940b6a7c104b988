// What a module image says about itself: its MOD0 header, the ELF dynamic table behind
// it, dynamic symbols and imports, RELA/REL/RELR relocations and the .eh_frame_hdr
// index with its FDEs and CIEs. Nothing is applied to the image; the results are the
// module's symbol and import lists and the seeds of function discovery.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/loader/program.h"

// One parse of one module. The module's image, image_size, segment layout and size are
// set before parse_module; the lists it fills are the module's to free.
struct Parser {
    KivModuleImage *m;
    char *error;
    size_t error_size;
    size_t symbol_cap, function_cap, relptr_cap, fde_cap, import_cap;
    int oom;
    int is32; // modules of a 32-bit program; an NRO is always 64-bit
};

// Every function answers 0 or -1 with the text in the parser's buffer.
int parse_module(Parser *p);
// The steps of parse_module, exposed for tests that feed them crafted images.
int parse_dynamic(Parser *p, uint64_t offset);
int parse_relr(Parser *p, uint64_t table, uint64_t size, uint64_t entsize);
int parse_eh_records(Parser *p);
// Reads one pointer of the given DWARF encoding at *cursor, not past limit.
int read_encoded(Parser *p, uint64_t *cursor, uint64_t limit, uint8_t encoding, uint64_t data_base,
                 int deref, uint64_t *result);
int read_leb(Parser *p, uint64_t *cursor, uint64_t limit, int is_signed, uint64_t *result);
void finish_symbols(Parser *p);
void unique_offsets(uint64_t *list, size_t *count);
