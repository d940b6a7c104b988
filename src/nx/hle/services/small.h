// The small system and device services and add-on content: services that answer with
// short, fixed replies. Most of their commands are rows of a table (a request shape and
// one of a few reply kinds) served by one dispatcher; the few that do more have a handler
// of their own.
#pragma once

#include <stdint.h>

struct IpcCtx;
struct SvcObj;
struct SmallIface;

enum SmallAct : uint8_t {
    SA_OK,       // success, no reply data
    SA_U8,       // u8 val
    SA_U32,      // u32 val
    SA_U64,      // u64 val
    SA_RC,       // result val, no reply data
    SA_EVENT,    // copied handle of a new event `text` (signalled when val is 1)
    SA_EVENT_U8, // u8 val and a copied handle of a new event `text`
    SA_OBJ,      // a new object of interface `sub`
    SA_HANDLER,  // the interface's handler
    SA_ZERO,     // val zero bytes
    // A null object with result val (the IPC layer drops a failed reply's outputs, but the
    // handler answers as the console's does), and the same after a copied handle 0.
    SA_NULL_RC,
    SA_H0_NULL_RC,
};

// What a command's request must carry: a process id, A, B and X buffers, copied handles
// and at least raw payload bytes (tipc_raw for a TIPC request).
struct SmallShape {
    uint8_t pid, na, nb, nx, ncopy;
    uint16_t raw, tipc_raw;
};

// No process id, buffers, handles or payload.
inline constexpr SmallShape SH_NONE = {0, 0, 0, 0, 0, 0, 0};
// raw payload bytes (tipc_raw in a TIPC request), nothing else.
constexpr SmallShape sh_bytes(uint16_t raw, uint16_t tipc_raw)
{
    return {0, 0, 0, 0, 0, raw, tipc_raw};
}
constexpr SmallShape sh_bytes(uint16_t raw)
{
    return sh_bytes(raw, raw);
}
// A process id and raw payload bytes.
constexpr SmallShape sh_pid(uint16_t raw, uint16_t tipc_raw)
{
    return {1, 0, 0, 0, 0, raw, tipc_raw};
}

// One command: its id, its request shape and its reply.
struct SmallCmd {
    uint32_t id;
    SmallShape in;
    SmallAct act;
    uint64_t val;
    const char *text;      // event name
    const SmallIface *sub; // interface of the object SA_OBJ creates
};

struct SmallIface {
    const char *name;
    const SmallCmd *cmds;
    int ncmds;
    int silent; // unlisted ids answer quiet_ok instead of stub_ok
    // SA_HANDLER rows; the shape is already checked.
    uint32_t (*handler)(SvcObj *o, IpcCtx *c, const SmallCmd *cmd);
    void (*destroy)(SvcObj *o);
};

// Spare word of SvcObj that holds the object's SmallIface.
enum { SMALL_IFACE_WORD = 7 };

// A new object of the interface: dispatch through its table.
SvcObj *small_new(const SmallIface *iface);
uint32_t small_dispatch(SvcObj *o, IpcCtx *c);
// Fills guest memory with random bytes; fatal when the host has no random source.
void random_fill(uint64_t addr, uint64_t size);

// Small system services.
SvcObj *new_apm(void);
SvcObj *new_lm(void);
SvcObj *new_pctl(void);
SvcObj *new_friend(void);
SvcObj *new_ns(void);
SvcObj *new_prepo(void);
SvcObj *new_caps(void);
SvcObj *new_ectx(void);
SvcObj *new_psm(void);
SvcObj *new_fatal(void);
SvcObj *new_csrng(void);
SvcObj *new_spl(void);
SvcObj *new_bcat(void);

// Small device services.
SvcObj *new_mm(void);
SvcObj *new_nfp(void);
SvcObj *new_nfc(void);
SvcObj *new_irs(void);
SvcObj *new_mii(void);
SvcObj *new_ldn(void);
SvcObj *new_btmu(void);
SvcObj *new_audin(void);

// Add-on content.
SvcObj *new_aoc(void);
