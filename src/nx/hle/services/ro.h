// The ro loader "ldr:ro" / "ro:1": NRR registration and NRO mapping for code the game
// loads at run time. Mapped code is not part of the code module; calls into it go through
// the module's interpreter entry.
#pragma once

#include <stdint.h>

#include "nx/memory/memory.h"

struct SvcObj;

enum { RO_SLOTS = 64 };

struct RoNro {
    MemCodeMap map; // map.base 0 while the slot is free
    uint8_t id[32]; // build id
};

struct RoNrr {
    uint64_t address; // 0 while free
    uint32_t count;
    uint8_t *hashes; // count * 32 bytes
};

struct RoState {
    int initialized; // the process handle has been registered
    int kind;        // 0 ldr:ro, 1 ro:1
    RoNro nro[RO_SLOTS];
    RoNrr nrr[RO_SLOTS];
};

SvcObj *new_ldr(void);
SvcObj *new_ro1(void);
uint32_t ro_register_nrr(RoState *st, uint64_t address, uint64_t size, int kind);
