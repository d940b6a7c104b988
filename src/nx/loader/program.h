// The program reader: an extracted ExeFS folder (or a folder holding one) or one NRO file
// becomes a KivProgram, every executable a module image at its guest address with its
// segments, symbols, imports and the seeds of function discovery.
//
// Every function answers 0 or -1; a failure writes one text ("loader: ...", "NSO: ...",
// "NRO: ...", "NPDM: ...", "module: ...", "MOD0: ...", "ELF: ...") into the caller's buffer
// (null or size 0 allowed; cut to its size less one, terminated). A failed load leaves its
// record zeroed with everything it had gathered freed. All offsets in a module are image
// offsets, the image being the executable as linked at address 0, never relocated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/loader/formats.h"

// A defined dynamic symbol; type is the ELF symbol type 0..2.
struct KivSymbol {
    uint64_t value;
    uint64_t size;
    char *name;
    uint32_t type;
};

struct KivFde {
    uint64_t start;
    uint64_t size;
};

// The MOD0 header's relative offsets resolved to image offsets.
struct KivMod0 {
    uint64_t off;
    uint64_t dynamic;
    uint64_t bss_start;
    uint64_t bss_end;
    uint64_t ehf_start;
    uint64_t ehf_end;
};

struct KivModuleImage {
    char *name;
    char *path;
    uint8_t *image; // for an NRO the whole file, of which image_size bytes are the image
    uint64_t image_size;
    uint32_t text_off, text_size, ro_off, ro_size, data_off, data_size, bss;
    uint8_t build_id[32];
    uint64_t base;      // guest load address
    uint64_t size;      // guest size: page-rounded, bss included
    KivSymbol *symbols; // sorted by value, one per value
    size_t symbol_count;
    uint64_t *functions; // sorted, unique; bit 0 marks a Thumb entry of a 32-bit program
    size_t function_count;
    uint64_t *relptrs; // sorted, unique text offsets that relocated pointers aim at
    size_t relptr_count;
    KivFde *fde;
    size_t fde_count;
    char **imports;
    size_t import_count;
    int is_nro;
    int has_mod0;
    KivMod0 mod0;
    char *eh_error; // why the unwind table was not read whole; not fatal
    // Views into image (NRO only), never freed on their own.
    const uint8_t *nro_asset;
    uint64_t nro_asset_size;
    const uint8_t *nacp_data;
    uint64_t nacp_size;
    const uint8_t *romfs_data;
    uint64_t romfs_size;
};

enum { KIV_MAX_MODULES = 13 };

struct KivProgram {
    KivModuleImage *modules; // KIV_MAX_MODULES slots, in load order
    size_t module_count;
    uint8_t *npdm_data;
    size_t npdm_size;
    KivNpdm npdm;
    char *entry_path;          // absolute, '/' separators, no trailing separator
    char *exefs_path;          // null for an NRO
    char *root_path;           // holds "control.nacp" and the RomFS
    char *romfs_path;          // a RomFS folder beside the ExeFS, or null
    const uint8_t *romfs_data; // view into an NRO's assets
    uint64_t romfs_size;
    uint8_t *nacp;
    size_t nacp_size;
};

int kiv_load_program(const char *entry, KivProgram *program, char *error, size_t error_size);
void kiv_free_program(KivProgram *program);
void kiv_free_module(KivModuleImage *module);

// name null: the file name after the last '/' or '\'. kiv_load_nso32 reads the dynamic
// section as 32-bit records and reads no unwind table.
int kiv_load_nso(const char *path, const char *name, KivModuleImage *module, char *error,
                 size_t error_size);
int kiv_load_nso32(const char *path, const char *name, KivModuleImage *module, char *error,
                   size_t error_size);
int kiv_load_nro(const char *path, KivModuleImage *module, char *error, size_t error_size);

// The NPDM of a program input (an NRO file or a folder kiv_load_program accepts) without
// loading its executables; the defaults when it has none.
int kiv_load_npdm(const char *entry, KivNpdm *npdm, char *error, size_t error_size);
