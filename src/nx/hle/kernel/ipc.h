// The IPC message layer: decoding a request (the kernel's HIPC envelope, the service
// framework's CMIF header with optional domain wrapping, or the TIPC form) from the
// guest's message buffer, calling the target SvcObj's dispatch on the requesting guest
// thread with no global lock held, and writing the reply over the request.
//
// Also the control messages, per-session domain tables, the ring of recent requests
// and the small API through which every service reads its arguments and builds its reply.
#pragma once

#include <stdint.h>

#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/service.h"
#include "nx/runtime/platform/platform.h"

struct KThread;

struct IpcBuf {
    uint64_t addr;
    uint64_t size;
    uint32_t flags; // the descriptor's two mode bits for A, B and W; 0 for X and C
};

struct Domain {
    SvcObj **obj; // object id = index + 1; a freed slot is null
    int n, cap;
    int refs;  // sessions sharing the domain
    PMutex lk; // guards obj, n, cap and refs
};

struct KSession {
    KObj o;
    SvcObj *obj;                  // one reference
    std::atomic<Domain *> domain; // null until the session becomes a domain
    std::atomic<int> closed;
};

// One request being served. Everything up to `a` starts zeroed (handlers rely on that for
// `out`); the lists from `a` on hold meaningful entries only up to their counts (read the
// descriptor lists with ipc_buf) and are not cleared per request.
struct IpcCtx {
    uint8_t *msg;
    uint64_t msg_size;
    uint32_t type, cmd, token;
    const uint8_t *raw;
    uint32_t raw_size;
    uint64_t pid;
    int has_pid;
    uint32_t copy_h[8];
    int ncopy;
    int na, nb, nw, nx, nc;
    uint32_t kernel_rc, domain_rc, header_rc;
    int is_domain;
    uint32_t domain_obj;
    int nin_objs;
    int tipc;
    uint32_t rc;
    uint32_t out_size;
    int nout_copy, nout_move;
    int nout_objs;
    KSession *sess;
    uint8_t out[256];
    IpcBuf a[8], b[8], w[8], x[8], c[8];
    uint32_t in_objs[8];
    uint32_t out_copy[8], out_move[8];
    SvcObj *out_objs[8];
};

enum : uint32_t {
    IPC_RC_UNKNOWN_CMD = 0x1BA0A,
    IPC_RC_BAD_REQUEST = 0x3480B,
    IPC_RC_BAD_IN_OBJECTS = 0x1D60A,
    IPC_RC_NOT_SUPPORTED = 0x20A,
};
enum : uint32_t { RC_MSG_TOO_LARGE = 0x20801 };

// Serves one request; the caller has already left its core. Kernel-level results go to
// the thread's x0, the others into the reply.
void ipc_handle(KThread *t, uint32_t handle, uint64_t msg_addr, uint64_t msg_size);
// The same on a decoded context over any host buffer (the decoding and reply steps,
// exposed for the tests): answers what ipc_handle would put in x0.
uint32_t ipc_serve(KSession *s, uint8_t *msg, uint64_t msg_size);

// Writes the reply over the request; a reply whose handle counts or header do not fit
// becomes RC_MSG_TOO_LARGE without its outputs (all closed). -1 when not even that fits
// the buffer.
int respond(IpcCtx *c);
void control(IpcCtx *c, KSession *s);
void drop_outputs(IpcCtx *c);
uint32_t session_new(SvcObj *o);
KSession *session_create(SvcObj *o); // no handle, no reference on the session yet
SvcObj *domain_get(KSession *s, uint32_t id);
void domain_unref(Domain *d);
uint32_t ipc_user_buffer(uint64_t a, uint64_t size);

// Handler API.
int ipc_objects(IpcCtx *c, int nobj);
int ipc_counts(IpcCtx *c, int pid, int na, int nb, int nx, int ncopy, uint32_t raw,
               uint32_t tipc_raw);
void ipc_in(IpcCtx *c, uint32_t off, void *dst, uint32_t n);
void ipc_out(IpcCtx *c, uint32_t off, const void *src, uint32_t n);
int out_fits(IpcCtx *c, uint32_t n);
void out32(IpcCtx *c, uint32_t v);
IpcBuf ipc_buf(const IpcBuf *list, int n, int i);
IpcBuf ipc_buf_auto(const IpcBuf *map, int nmap, int i, const IpcBuf *ptr, int nptr, int j);
void out_copy_h(IpcCtx *c, uint32_t h);
void out_move_h(IpcCtx *c, uint32_t h);
void out_obj(IpcCtx *c, SvcObj *o);
SvcObj *ipc_in_obj(IpcCtx *c, int i);

uint32_t stub_ok(SvcObj *o, IpcCtx *c);
uint32_t ipc_unknown(SvcObj *o, IpcCtx *c);
uint32_t quiet_ok(SvcObj *o, IpcCtx *c);
uint32_t ipc_bad_request(SvcObj *o, IpcCtx *c);
uint32_t ipc_bad_objects(SvcObj *o, IpcCtx *c);
int ipc_warn_once(const char *name, uint32_t cmd);
// The same for an object's command, without the table's lock once its lines are used up.
int ipc_warn_obj(SvcObj *o, uint32_t cmd);
void ipc_out_overflow(IpcCtx *c);

// The ring of recent requests, for thread dumps. A line's text is kept in atomic words
// and guarded by its version word (odd while a writer has the line), so threads serving
// requests write lines and dumps read them without a lock and without a data race.
enum { IPC_RING_LINES = 32, IPC_RING_CHARS = 160 };
extern std::atomic<uint64_t> g_ipc_ring[IPC_RING_LINES][IPC_RING_CHARS / 8];
extern std::atomic<uint32_t> g_ipc_ring_n;
extern std::atomic<uint32_t> g_ipc_ring_seq[IPC_RING_LINES]; // the request that claimed a line
extern std::atomic<uint32_t> g_ipc_ring_ver[IPC_RING_LINES];
// Copies a consistent snapshot of line slot (0..31) into out, always terminated; answers
// the number of the request that wrote it, 0 for a line never written.
uint32_t ipc_ring_read(uint32_t slot, char out[IPC_RING_CHARS]);
