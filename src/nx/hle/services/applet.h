// The applet manager: "appletOE" and "appletAE" with the application's proxy objects, the
// applet message queue and its event, the user launch parameter, and the byte storages
// through which the game and the library applets (applet_lib.h) exchange data.
//
// The emulated console runs exactly one application; every handler answers at once on
// the calling guest thread. Commands are described by tables of AmCmd rows that declare
// each request's shape; am_dispatch checks the shape before a handler runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "nx/hle/services/account.h"

struct IpcCtx;
struct SvcObj;
struct KEvent;

// Console result codes of the applet manager (module 128).
constexpr uint32_t AM_RC_NO_DATA = 0x480;  // no data for this channel
constexpr uint32_t AM_RC_NO_MSG = 0x680;   // no applet message
constexpr uint32_t AM_RC_NO_MEM = 0x3EE80; // out of memory, or a storage range error

// The byte block behind a storage object; its size never changes.
struct StorageData {
    uint8_t *d;
    uint64_t size;
};

// The single user's identifier, g_user_id, is the account services'.

void am_init(void);
SvcObj *new_appletoe(void);
SvcObj *new_appletae(void);
void am_push_msg(uint32_t msg);
// A new storage of size bytes, zero-filled or copied from init; null (logged) when the
// size is beyond what the game could hold or the block cannot be allocated.
SvcObj *am_storage_new(uint64_t size, const void *init);
// The storage behind an object, or null when the object is not a storage.
StorageData *am_storage_data(SvcObj *o);

// One command of an interface: its id, the request shape it declares and its handler.
// nobj 1 marks the commands that take one domain object; val is a constant some handlers
// answer.
struct AmCmd {
    uint32_t id;
    uint8_t pid, na, nb, nx, ncopy, nobj;
    uint32_t raw, tipc_raw;
    uint32_t (*fn)(SvcObj *o, IpcCtx *c, const AmCmd *row);
    uint64_t val;
};
uint32_t am_dispatch(SvcObj *o, IpcCtx *c, const AmCmd *table, int n);

// Handlers shared by the tables: success with nothing, or the row's constant as a u8,
// u32 or u64, or 16 zero bytes.
uint32_t am_ok(SvcObj *o, IpcCtx *c, const AmCmd *row);
uint32_t am_u8(SvcObj *o, IpcCtx *c, const AmCmd *row);
uint32_t am_u32(SvcObj *o, IpcCtx *c, const AmCmd *row);
uint32_t am_u64(SvcObj *o, IpcCtx *c, const AmCmd *row);
uint32_t am_zero16(SvcObj *o, IpcCtx *c, const AmCmd *row);
void am_reply(IpcCtx *c, const void *p, uint32_t n);

// Test seams: back to the state right after the first am_init; the allocator of storage
// blocks (null: calloc).
void am_reset(void);
void am_test_allocator(void *(*fn)(size_t count, size_t size));
