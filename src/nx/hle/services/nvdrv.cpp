// The GPU driver service object ("nns::nvdrv::INvDrvServices"): its commands, the table of
// open device files, the copying of control-code arguments and their routing to the
// device handlers of the nv_*.cpp files.
//
// A control code runs with the file's `users` count raised, so a close on another thread
// only marks the file; the last code in flight releases it. The game's argument is copied
// into a zeroed scratch before the handler runs and copied back after it, so no handler
// ever holds a pointer into guest memory.
#include "nx/hle/services/nvdrv.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common/utilities/log.h"
#include "nx/gpu/gpu.h"
#include "nx/gpu/video/host1x.h"
#include "nx/hle/kernel/ipc.h"
#include "nx/hle/kernel/kernel.h"
#include "nx/hle/services/guest_buf.h"
#include "nx/hle/services/nv_dev.h"
#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"

Nv nv;

// ---- files ----

static int dev_of_path(const char *p)
{
    static const struct {
        const char *path;
        int dev;
    } k_paths[] = {
        {"/dev/nvmap", DEV_NVMAP},      {"/dev/nvhost-as-gpu", DEV_AS},
        {"/dev/nvhost-ctrl", DEV_CTRL}, {"/dev/nvhost-ctrl-gpu", DEV_CTRLGPU},
        {"/dev/nvhost-gpu", DEV_GPU},   {"/dev/nvhost-nvdec", DEV_NVDEC},
        {"/dev/nvhost-vic", DEV_VIC},
    };
    for (const auto &k : k_paths)
        if (strcmp(p, k.path) == 0)
            return k.dev;
    return DEV_OTHER;
}

// What a closed file holds: its channel's retirement behind the channel's last work, its
// video channel and its events. Runs outside `lock` on a copy of the slot.
static void nv_release(const NvFile *f)
{
    if (f->dev == DEV_GPU && f->syncpt) {
        uint32_t ch = f->syncpt;
        pm_lock(&nv.submit_lk);
        gpu_call([](void *arg) { gpu_channel_retire((uint32_t)(uintptr_t)arg); },
                 (void *)(uintptr_t)ch, &ch, 1);
        pm_unlock(&nv.submit_lk);
    }
    host1x_close(f->h1x);
    for (KEvent *e : f->ev)
        if (e)
            kobj_unref(&e->o);
}

// The file of a live descriptor with one more user, or null (the caller answers 8).
static NvFile *file_enter(uint32_t fd)
{
    NvFile *f = nullptr;
    pm_lock(&nv.lock);
    if (fd < NV_FILES && nv.nvf[fd].dev && !nv.nvf[fd].closed) {
        f = &nv.nvf[fd];
        f->users++;
    }
    pm_unlock(&nv.lock);
    return f;
}

static void file_leave(NvFile *f)
{
    NvFile gone = {};
    pm_lock(&nv.lock);
    if (--f->users == 0 && f->closed) {
        gone = *f;
        *f = NvFile{};
    }
    pm_unlock(&nv.lock);
    if (gone.dev)
        nv_release(&gone);
}

static uint32_t nv_open(const char *path, uint32_t *fd_out)
{
    int dev = dev_of_path(path);
    H1Ch *h1x = nullptr;
    if (dev == DEV_NVDEC || dev == DEV_VIC) {
        h1x = host1x_open(dev == DEV_VIC);
        if (!h1x) {
            *fd_out = 0xFFFFFFFF;
            return NV_NO_FILE;
        }
    }
    int fd = -1;
    pm_lock(&nv.lock);
    for (int i = 1; i < NV_FILES && fd < 0; i++) {
        if (!nv.nvf[i].dev) {
            fd = i;
            nv.nvf[i] = NvFile{};
            nv.nvf[i].dev = dev;
            nv.nvf[i].h1x = h1x;
        }
    }
    pm_unlock(&nv.lock);
    if (fd < 0) {
        host1x_close(h1x);
        *fd_out = 0xFFFFFFFF;
        return NV_NO_FILE;
    }
    logf_(1, "nvdrv: open %s -> %d\n", path, fd);
    *fd_out = (uint32_t)fd;
    return NV_OK;
}

static uint32_t nv_close(uint32_t fd)
{
    NvFile gone = {};
    uint32_t r = NV_OK;
    pm_lock(&nv.lock);
    if (fd >= NV_FILES || !nv.nvf[fd].dev || nv.nvf[fd].closed) {
        r = NV_BAD_FD;
    } else if (nv.nvf[fd].users == 0) {
        gone = nv.nvf[fd];
        nv.nvf[fd] = NvFile{};
    } else {
        nv.nvf[fd].closed = 1;
    }
    pm_unlock(&nv.lock);
    if (gone.dev)
        nv_release(&gone);
    return r;
}

// ---- control codes ----

// Logs each (code, device) pair the first time it is seen.
static void note_code(uint32_t code, int dev, uint32_t cmd, uint64_t in, uint64_t out,
                      uint64_t extra)
{
    static PMutex lk; // guards seen and nseen; a leaf lock
    static struct {
        uint32_t code;
        int dev;
    } seen[256];
    static int nseen;
    bool fresh = true;
    pm_lock(&lk);
    for (int i = 0; i < nseen && fresh; i++)
        fresh = !(seen[i].code == code && seen[i].dev == dev);
    if (fresh && nseen < 256)
        seen[nseen++] = {code, dev};
    else
        fresh = false;
    pm_unlock(&lk);
    if (fresh)
        logf_(1, "nvdrv: ioctl %08x (disp %d, ipc %u, in %llu out %llu extra %llu)\n", code, dev,
              cmd, (unsigned long long)in, (unsigned long long)out, (unsigned long long)extra);
}

static uint32_t route(NvFile *f, uint32_t code, uint8_t *a, uint32_t len, NvBuf extra,
                      int extra_out)
{
    static std::atomic<int> unknown_logs;
    NvBuf none = {0, 0};
    switch (f->dev) {
    case DEV_NVMAP: return ioctl_nvmap(code, a, len);
    case DEV_AS: {
        pm_lock(&nv.aslock);
        uint32_t r = ioctl_as(code, a, len, extra_out ? extra : none);
        pm_unlock(&nv.aslock);
        return r;
    }
    case DEV_CTRL: return ioctl_ctrl(code, a, len);
    case DEV_CTRLGPU: ioctl_ctrlgpu(code, a, len, extra_out ? extra : none); return NV_OK;
    case DEV_GPU: return ioctl_gpu(f, code, a, len, extra, extra_out);
    case DEV_NVDEC:
    case DEV_VIC: return host1x_ioctl(f->h1x, code, a, len);
    default:
        if (nv_quota(unknown_logs, 16))
            logf_(0, "nvdrv: ioctl %x to unknown device\n", code);
        return NV_OK;
    }
}

// The common path of commands 1, 11 and 12. Answers the IPC result; the NvResult goes to
// *res.
static uint32_t nv_ioctl(uint32_t fd, uint32_t code, IpcBuf in, IpcBuf out, IpcBuf extra,
                         int extra_out, uint32_t cmd, uint32_t *res)
{
    uint8_t scratch[NV_SCRATCH] = {0};
    uint64_t copied = std::min<uint64_t>(in.size, NV_SCRATCH);
    if (mem_read(scratch, in.addr, copied) != 0)
        return GUEST_RC_UNMAPPED;
    uint32_t argsize = (code >> 16) & 0x3FFF;
    if (argsize == 0)
        argsize = (uint32_t)std::min<uint64_t>(std::max(in.size, out.size), NV_SCRATCH);
    NvFile *f = file_enter(fd);
    if (!f) {
        static std::atomic<int> logs;
        if (nv_quota(logs, 8))
            logf_(0, "nvdrv: ioctl %08x on descriptor %u, which is not open\n", code, fd);
        *res = NV_BAD_FD;
        return 0;
    }
    note_code(code, f->dev, cmd, in.size, out.size, extra.size);
    uint32_t len = in.size < argsize ? (uint32_t)copied : argsize;
    *res = route(f, code, scratch, len, NvBuf{extra.addr, extra.size}, extra_out);
    uint64_t back = std::min<uint64_t>(out.size, NV_SCRATCH);
    int wrote = mem_write(out.addr, scratch, back);
    file_leave(f);
    return wrote == 0 ? 0 : GUEST_RC_UNMAPPED;
}

// ---- events ----

// The event a query names, with one reference for the caller; null when none is kept
// for it (the caller then makes a fresh one). *dev gets the file's device, 0 for none.
static KEvent *query_event(uint32_t fd, uint32_t id, int *dev)
{
    KEvent *ev = nullptr;
    pm_lock(&nv.lock);
    *dev = fd < NV_FILES && !nv.nvf[fd].closed ? nv.nvf[fd].dev : DEV_NONE;
    if (*dev && *dev != DEV_CTRL && id >= 1 && id <= 3) {
        NvFile *f = &nv.nvf[fd];
        if (!f->ev[id])
            f->ev[id] = owned_event("nv channel event");
        ev = f->ev[id];
        kobj_ref(&ev->o);
    }
    pm_unlock(&nv.lock);
    if (*dev == DEV_CTRL && ((id >= 0x10000000 && id <= 0x1FFFFFFF) || id < NV_EVENTS)) {
        pm_lock(&nv.nvev_lk);
        NvEvent *e = &nv.nvev[id & (NV_EVENTS - 1)];
        if (!e->ev)
            e->ev = owned_event("nvhost event");
        ev = e->ev;
        kobj_ref(&ev->o);
        pm_unlock(&nv.nvev_lk);
    }
    return ev;
}

static uint32_t cmd_query_event(IpcCtx *c)
{
    static std::atomic<int> logs;
    uint8_t a[8];
    ipc_in(c, 0, a, 8);
    uint32_t fd = nv_rd32(a, 0), id = nv_rd32(a, 4);
    int dev;
    KEvent *ev = query_event(fd, id, &dev);
    if (nv_quota(logs, 8))
        logf_(1, "nvdrv: QueryEvent fd %u (device %d) id %x\n", fd, dev, id);
    if (!dev) {
        out32(c, NV_BAD_FD);
        return 0;
    }
    if (ev) {
        out_copy_h(c, ev_handle(ev));
        kobj_unref(&ev->o);
    } else {
        out_copy_h(c, ev_handle(kevent_new("nv query")));
    }
    out32(c, NV_OK);
    return 0;
}

// ---- the service object ----

// An ioctl command's buffers: each of A, X and B is absent or exactly the command's
// count (the game's library sends an input as an A and an X descriptor, one of them
// empty, and an output as a B descriptor and a receive-list entry).
static int ioctl_shape(IpcCtx *c, int nin, int nout)
{
    return !c->has_pid && c->ncopy == 0 && c->nw == 0 && (c->na == 0 || c->na == nin) &&
           (c->nx == 0 || c->nx == nin) && (c->nb == 0 || c->nb == nout) && c->raw_size >= 8;
}

static IpcBuf in_buf(IpcCtx *c, int i)
{
    return ipc_buf_auto(c->a, c->na, i, c->x, c->nx, i);
}

static IpcBuf out_buf(IpcCtx *c, int i)
{
    return ipc_buf_auto(c->b, c->nb, i, c->c, c->nc, i);
}

static uint32_t cmd_ioctl(SvcObj *o, IpcCtx *c)
{
    int nin = c->cmd == 11 ? 2 : 1, nout = c->cmd == 12 ? 2 : 1;
    if (!ioctl_shape(c, nin, nout))
        return ipc_bad_request(o, c);
    uint8_t a[8];
    ipc_in(c, 0, a, 8);
    IpcBuf none = {0, 0, 0};
    IpcBuf extra = c->cmd == 11 ? in_buf(c, 1) : c->cmd == 12 ? out_buf(c, 1) : none;
    uint32_t res = 0;
    uint32_t rc = nv_ioctl(nv_rd32(a, 0), nv_rd32(a, 4), in_buf(c, 0), out_buf(c, 0), extra,
                           c->cmd == 12, c->cmd, &res);
    if (rc)
        return rc;
    out32(c, res);
    return 0;
}

static int plain(IpcCtx *c, int ncopy, uint32_t raw, int pid = 0)
{
    return ipc_counts(c, pid, 0, 0, 0, ncopy, raw, raw);
}

static uint32_t nns_nvdrv_INvDrvServices_dispatch(SvcObj *o, IpcCtx *c)
{
    if (!ipc_objects(c, 0))
        return ipc_bad_objects(o, c);
    switch (c->cmd) {
    case 0: {
        if (!ipc_counts(c, 0, 1, 0, 0, 0, 0, 0))
            return ipc_bad_request(o, c);
        char path[64] = {0};
        IpcBuf b = ipc_buf(c->a, c->na, 0);
        if (mem_read(path, b.addr, std::min<uint64_t>(b.size, 63)) != 0)
            return GUEST_RC_UNMAPPED;
        uint32_t fd;
        uint32_t r = nv_open(path, &fd);
        out32(c, fd);
        out32(c, r);
        return 0;
    }
    case 1:
    case 11:
    case 12: return cmd_ioctl(o, c);
    case 2: {
        if (!plain(c, 0, 4))
            return ipc_bad_request(o, c);
        uint8_t a[4];
        ipc_in(c, 0, a, 4);
        out32(c, nv_close(nv_rd32(a, 0)));
        return 0;
    }
    case 3:
    case 10:
        if (!plain(c, c->cmd == 3 ? 2 : 1, 4))
            return ipc_bad_request(o, c);
        out32(c, NV_OK);
        return 0;
    case 4:
        if (!plain(c, 0, 8))
            return ipc_bad_request(o, c);
        return cmd_query_event(c);
    case 5:
    case 7:
    case 8:
        if (!plain(c, c->cmd == 5 ? 1 : 0, 8, c->cmd == 8))
            return ipc_bad_request(o, c);
        out32(c, NV_OK);
        return 0;
    case 6: {
        if (!plain(c, 0, 0))
            return ipc_bad_request(o, c);
        uint8_t zero[36] = {0};
        ipc_out(c, 0, zero, sizeof zero);
        c->out_size = sizeof zero;
        return 0;
    }
    case 9:
    case 13:
        if (!plain(c, 0, c->cmd == 9 ? 0 : 8))
            return ipc_bad_request(o, c);
        return 0;
    default: return stub_ok(o, c);
    }
}

SvcObj *new_nvdrv(void)
{
    return svcobj_new("nns::nvdrv::INvDrvServices", nns_nvdrv_INvDrvServices_dispatch, 0);
}

void nv_init(void)
{
    nv.nvh_next = 1;
    nv.big_page_bits = 16;
    pm_init(&nv.lock);
    pm_init(&nv.aslock);
    pm_init(&nv.sync_lk);
    pm_init(&nv.submit_lk);
    pm_init(&nv.nvev_lk);
    pc_init(&nv.sync_cv);
    nv_as_init();
    for (const char *name : {"nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"})
        svc_register(name, new_nvdrv);
}
