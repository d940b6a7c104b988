// Shared fonts: the platform service "pl:u" / "pl:s" and the 17 MiB "font" shared memory
// that holds the console's six system fonts, built once at the first request from the
// game folder's "fonts" files or the TrueType fonts built into the executable.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/runtime/platform/platform.h"

struct KShmem;
struct SvcObj;

constexpr int PL_FONT_COUNT = 6;
constexpr uint64_t PL_FONT_SHM_SIZE = 0x1100000;

struct Pl {
    uint32_t font_off[PL_FONT_COUNT];  // data offset inside the block, 0 while absent
    uint32_t font_size[PL_FONT_COUNT]; // its length in bytes
    KShmem *font_shm;                  // null until built; one reference held for the run
    PMutex font_lock;                  // guards the build; a leaf lock (only the tree lock
                                       // of fs_read_file is taken inside it)
};
extern Pl pl;

// In type order, which is also the priority order reported to the game.
extern const char *const g_font_names[PL_FONT_COUNT];

// The built-in fonts (embedded at build time): the standard one serves types 0-4, the
// extended one type 5.
extern const unsigned char kiv_font_standard[];
extern const size_t kiv_font_standard_size;
extern const unsigned char kiv_font_extended[];
extern const size_t kiv_font_extended_size;

// Words of the console's shared-font format: each entry starts with the magic and the
// size word; a BFTTF file's key is its first word XOR the key word.
enum : uint32_t {
    FONT_ENTRY_MAGIC = 0x18029A7F,
    FONT_SIZE_WORD = 0x06186249,
    FONT_KEY_WORD = 0x7F9A0218,
};

// Registers "pl:u" and "pl:s"; the last step of the runtime's service start-up.
void svc_pl_init(void);
// The font block, built on first use.
KShmem *font_shm(void);
SvcObj *new_pl(void);

// Test seam: forget the block so the next request builds it again.
void pl_reset(void);
