// Our own loader of the code module: a PE32+ x86-64 DLL, mapped into this process by hand.
//
// The module is written by our own linker and is self-contained: it imports nothing, has no
// TLS and no entry point, so loading is: check the headers, map SizeOfImage anywhere, copy
// the headers and sections, apply the DIR64 base relocations, set each section's protection
// and keep the export directory for name look-ups. Modules are never unloaded.
//
// Invariants:
// - Every offset and size taken from the file is checked against the file (raw data) or the
//   image (RVAs) in 64-bit arithmetic before a pointer is formed from it.
// - Every failure leaves one reason in the calling thread's error buffer (plat_dl_error),
//   and nothing mapped behind.
// - A loaded image is never both writable and executable.
#include "nx/runtime/platform/pe_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/utilities/bytes.h"

namespace {

// The reason of the calling thread's last failure, valid until its next call here.
thread_local char tls_dl_err[300];

void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tls_dl_err, sizeof tls_dl_err, fmt, ap);
    va_end(ap);
}

constexpr uint64_t kPage = 4096;

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint16_t kFileExecutable = 0x0002;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnWrite = 0x80000000;
constexpr uint32_t kScnUninitialised = 0x00000080;

enum { kDirExport = 0, kDirImport = 1, kDirBaseReloc = 5, kDirTls = 9, kDirDelayImport = 13 };

constexpr int kRelAbsolute = 0;
constexpr int kRelDir64 = 10;

// Fixed part of the PE32+ optional header, up to and including NumberOfRvaAndSizes.
constexpr uint64_t kOptFixed = 112;

constexpr auto rd16 = kiv_rd16;
constexpr auto rd32 = kiv_rd32;
constexpr auto rd64 = kiv_rd64;

uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

// [off, off + len) lies within [0, limit).
bool within(uint64_t off, uint64_t len, uint64_t limit)
{
    return off <= limit && len <= limit - off;
}

struct PeImage {
    uint8_t *base;
    uint64_t size;
    // Export directory, checked at open: every array lies inside the image.
    uint32_t exp_rva, exp_size;
    uint32_t nfuncs, nnames;
    // RVAs of the three tables; the linker need not align them.
    uint32_t funcs; // function RVAs (u32), nfuncs entries
    uint32_t names; // name RVAs (u32), nnames entries
    uint32_t ords;  // function index per name (u16), nnames entries
    // Executable sections, [va, va + span) each: exported functions must lie in one.
    struct Range {
        uint64_t va, span;
    } * code;
    unsigned ncode;
};

struct DataDir {
    uint32_t rva, size;
};

// The file being loaded, read-only.
struct FileBytes {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    ~FileBytes()
    {
        if (data)
            munmap(const_cast<uint8_t *>(data), size);
    }
};

bool map_file(FileBytes &f, const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); // a FIFO must not make us wait
    if (fd < 0) {
        set_err("cannot open the file: %s (error %d)", strerror(errno), errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_err("not a regular file");
        close(fd);
        return false;
    }
    if (st.st_size == 0) {
        set_err("not a PE image: the file is empty");
        close(fd);
        return false;
    }
    void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    int e = errno;
    close(fd);
    if (p == MAP_FAILED) {
        set_err("cannot read the file: %s (error %d)", strerror(e), e);
        return false;
    }
    f.data = (const uint8_t *)p;
    f.size = (uint64_t)st.st_size;
    return true;
}

// A NUL-terminated name at rva, wholly inside the image.
const char *image_str(const PeImage &im, uint32_t rva)
{
    if (rva >= im.size)
        return nullptr;
    const void *end = memchr(im.base + rva, 0, im.size - rva);
    return end ? (const char *)(im.base + rva) : nullptr;
}

bool apply_relocs(PeImage &im, DataDir dir, uint64_t delta)
{
    if (!within(dir.rva, dir.size, im.size)) {
        set_err("the base relocations lie outside the image");
        return false;
    }
    uint64_t pos = dir.rva, end = (uint64_t)dir.rva + dir.size;
    while (end - pos >= 8) {
        uint32_t page = rd32(im.base + pos);
        uint32_t bsize = rd32(im.base + pos + 4);
        if (bsize < 8 || bsize > end - pos || (bsize & 1)) {
            set_err("a base relocation block at 0x%llx has a bad size 0x%x",
                    (unsigned long long)pos, bsize);
            return false;
        }
        for (uint64_t e = pos + 8; e + 2 <= pos + bsize; e += 2) {
            uint16_t ent = rd16(im.base + e);
            int type = ent >> 12;
            uint64_t at = (uint64_t)page + (ent & 0xFFF);
            if (type == kRelAbsolute)
                continue;
            if (type != kRelDir64) {
                set_err("unsupported base relocation type %d at 0x%llx", type,
                        (unsigned long long)at);
                return false;
            }
            if (!within(at, 8, im.size)) {
                set_err("a base relocation at 0x%llx lies outside the image",
                        (unsigned long long)at);
                return false;
            }
            uint64_t v = rd64(im.base + at) + delta;
            memcpy(im.base + at, &v, 8);
        }
        pos += bsize;
    }
    return true;
}

bool read_exports(PeImage &im, DataDir dir)
{
    if (dir.size == 0)
        return true; // no exports: every look-up fails
    if (dir.size < 40 || !within(dir.rva, dir.size, im.size)) {
        set_err("the export directory lies outside the image");
        return false;
    }
    const uint8_t *d = im.base + dir.rva;
    uint32_t nfuncs = rd32(d + 20), nnames = rd32(d + 24);
    uint32_t afuncs = rd32(d + 28), anames = rd32(d + 32), aords = rd32(d + 36);
    if (!within(afuncs, (uint64_t)nfuncs * 4, im.size) ||
        !within(anames, (uint64_t)nnames * 4, im.size) ||
        !within(aords, (uint64_t)nnames * 2, im.size)) {
        set_err("the export tables lie outside the image");
        return false;
    }
    im.exp_rva = dir.rva;
    im.exp_size = dir.size;
    im.nfuncs = nfuncs;
    im.nnames = nnames;
    im.funcs = afuncs;
    im.names = anames;
    im.ords = aords;
    return true;
}

struct Section {
    char name[9];
    uint64_t va, vsize, raw_off, raw_size, span;
    uint32_t flags;
};

PeImage *load(const FileBytes &f)
{
    const uint8_t *p = f.data;
    uint64_t n = f.size;
    if (n < 0x40 || p[0] != 'M' || p[1] != 'Z') {
        set_err("not a PE image: no MZ header");
        return nullptr;
    }
    uint64_t pe = rd32(p + 0x3C);
    if (!within(pe, 24, n) || memcmp(p + pe, "PE\0\0", 4) != 0) {
        set_err("not a PE image: no PE signature");
        return nullptr;
    }
    const uint8_t *coff = p + pe + 4;
    uint16_t machine = rd16(coff), nsec = rd16(coff + 2), optsize = rd16(coff + 16);
    uint16_t chars = rd16(coff + 18);
    if (machine != kMachineAmd64) {
        set_err("the image is for machine 0x%x, not x86-64 (0x8664)", machine);
        return nullptr;
    }
    uint64_t opt = pe + 24;
    if (optsize < 2 || !within(opt, optsize, n)) {
        set_err("truncated optional header");
        return nullptr;
    }
    uint16_t magic = rd16(p + opt);
    if (magic != kMagicPe32Plus) {
        set_err("the optional header's magic is 0x%x, not PE32+ (0x20b)", magic);
        return nullptr;
    }
    if (optsize < kOptFixed) {
        set_err("truncated optional header");
        return nullptr;
    }
    if (!(chars & kFileExecutable)) {
        set_err("the image is not marked executable");
        return nullptr;
    }
    const uint8_t *o = p + opt;
    uint64_t pref_base = rd64(o + 24);
    uint64_t sect_align = rd32(o + 32);
    uint64_t image_size = rd32(o + 56);
    uint64_t headers_size = rd32(o + 60);
    uint64_t ndirs = rd32(o + 108);
    if (ndirs > (optsize - kOptFixed) / 8)
        ndirs = (optsize - kOptFixed) / 8;
    auto dir = [&](unsigned i) {
        DataDir d{0, 0};
        if (i < ndirs) {
            d.rva = rd32(o + kOptFixed + 8 * i);
            d.size = rd32(o + kOptFixed + 8 * i + 4);
        }
        return d;
    };
    if (sect_align < kPage || (sect_align & (sect_align - 1))) {
        // Per-section protections need sections on page boundaries.
        set_err("section alignment 0x%llx is not a multiple of the page size",
                (unsigned long long)sect_align);
        return nullptr;
    }
    if (image_size == 0 || headers_size == 0 || headers_size > image_size || headers_size > n) {
        set_err("bad image or header size (0x%llx, 0x%llx)", (unsigned long long)image_size,
                (unsigned long long)headers_size);
        return nullptr;
    }
    if (dir(kDirImport).size || dir(kDirDelayImport).size) {
        set_err("the module imports from other libraries, which is not supported");
        return nullptr;
    }
    if (dir(kDirTls).size) {
        set_err("the module has thread-local storage, which is not supported");
        return nullptr;
    }
    uint64_t sect_tab = opt + optsize;
    if (!within(sect_tab, (uint64_t)nsec * 40, n)) {
        set_err("the section table lies outside the file");
        return nullptr;
    }
    image_size = align_up(image_size, kPage);

    // Check every section before anything is mapped.
    Section *secs = (Section *)calloc(nsec ? nsec : 1, sizeof(Section));
    if (!secs) {
        set_err("out of memory");
        return nullptr;
    }
    uint64_t prev_end = align_up(headers_size, kPage);
    for (unsigned i = 0; i < nsec; i++) {
        const uint8_t *s = p + sect_tab + 40 * i;
        Section &c = secs[i];
        memcpy(c.name, s, 8);
        c.name[8] = 0;
        c.vsize = rd32(s + 8);
        c.va = rd32(s + 12);
        c.raw_size = rd32(s + 16);
        c.raw_off = rd32(s + 20);
        c.flags = rd32(s + 36);
        if (c.flags & kScnUninitialised)
            c.raw_size = 0;
        // Raw data past the section's size in memory is file padding.
        uint64_t mem = c.vsize ? c.vsize : c.raw_size;
        if (c.raw_size > mem)
            c.raw_size = mem;
        c.span = align_up(mem, kPage);
        if (c.raw_size && !within(c.raw_off, c.raw_size, n)) {
            set_err("section %s lies outside the file", c.name);
            free(secs);
            return nullptr;
        }
        if (!within(c.va, c.span, image_size) || (c.va & (kPage - 1))) {
            set_err("section %s lies outside the image", c.name);
            free(secs);
            return nullptr;
        }
        if (c.va < prev_end) {
            set_err("section %s overlaps the one before it", c.name);
            free(secs);
            return nullptr;
        }
        if ((c.flags & kScnWrite) && (c.flags & kScnExecute)) {
            set_err("section %s is both writable and executable", c.name);
            free(secs);
            return nullptr;
        }
        prev_end = c.va + c.span;
    }

    // An image without base relocations keeps every absolute address pointing at its
    // preferred base: it runs only there. Anything else goes wherever the host puts it.
    bool fixed = dir(kDirBaseReloc).size == 0;
    if (fixed &&
        ((pref_base & (kPage - 1)) || pref_base == 0 || pref_base + image_size < pref_base)) {
        set_err("the module has no base relocations and no usable base (0x%llx)",
                (unsigned long long)pref_base);
        free(secs);
        return nullptr;
    }
    void *m =
        mmap(fixed ? (void *)(uintptr_t)pref_base : nullptr, image_size, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | (fixed ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    if (fixed && m != MAP_FAILED && (uintptr_t)m != pref_base) {
        munmap(m, image_size); // a kernel that ignores the flag gave another place
        m = MAP_FAILED;
        errno = EEXIST;
    }
    if (fixed && m == MAP_FAILED) {
        int e = errno;
        set_err("the module has no base relocations, so it must be placed at 0x%llx, which is "
                "not free: %s (error %d)",
                (unsigned long long)pref_base, strerror(e), e);
        free(secs);
        return nullptr;
    }
    if (m == MAP_FAILED) {
        int e = errno;
        set_err("cannot map 0x%llx bytes: %s (error %d)", (unsigned long long)image_size,
                strerror(e), e);
        free(secs);
        return nullptr;
    }
    PeImage *im = (PeImage *)calloc(1, sizeof(PeImage));
    if (!im) {
        set_err("out of memory");
        munmap(m, image_size);
        free(secs);
        return nullptr;
    }
    im->base = (uint8_t *)m;
    im->size = image_size;
    auto fail = [&]() -> PeImage * {
        munmap(im->base, im->size);
        free(im->code);
        free(im);
        free(secs);
        return nullptr;
    };

    memcpy(im->base, p, headers_size);
    for (unsigned i = 0; i < nsec; i++)
        if (secs[i].raw_size)
            memcpy(im->base + secs[i].va, p + secs[i].raw_off, secs[i].raw_size);

    uint64_t delta = (uint64_t)(uintptr_t)im->base - pref_base;
    DataDir rel = dir(kDirBaseReloc);

    if (rel.size && !apply_relocs(*im, rel, delta))
        return fail();
    if (!read_exports(*im, dir(kDirExport)))
        return fail();

    // Protections: each section by its flags; the headers, gaps and sections without any
    // access flag stay readable, so the export look-up, which may be pointed anywhere in
    // the image by a damaged table, never touches an inaccessible page.
    if (mprotect(im->base, im->size, PROT_READ) != 0) {
        set_err("cannot protect the image: %s", strerror(errno));
        return fail();
    }
    for (unsigned i = 0; i < nsec; i++) {
        const Section &c = secs[i];
        if (!c.span)
            continue;
        int prot = PROT_READ;
        if (c.flags & kScnExecute)
            prot = PROT_READ | PROT_EXEC;
        else if (c.flags & kScnWrite)
            prot = PROT_READ | PROT_WRITE;
        if (mprotect(im->base + c.va, c.span, prot) != 0) {
            set_err("cannot protect section %s: %s", c.name, strerror(errno));
            return fail();
        }
    }
    im->code = (PeImage::Range *)calloc(nsec ? nsec : 1, sizeof(PeImage::Range));
    if (!im->code) {
        set_err("out of memory");
        return fail();
    }
    for (unsigned i = 0; i < nsec; i++)
        if ((secs[i].flags & kScnExecute) && secs[i].span)
            im->code[im->ncode++] = {secs[i].va, secs[i].span};
    free(secs);
    return im;
}

} // namespace

void *plat_dl_open(const char *path)
{
    tls_dl_err[0] = 0;
    if (!path || !*path) {
        set_err("no path given");
        return nullptr;
    }
    FileBytes f;
    if (!map_file(f, path))
        return nullptr;
    return load(f);
}

// The RVA that name's export points at, or 0 after setting the reason.
static uint32_t export_rva(PeImage *im, const char *name)
{
    if (!im || !name) {
        set_err("no library or name given");
        return 0;
    }
    // The linker sorts export names, but a linear scan does not depend on that.
    for (uint32_t i = 0; i < im->nnames; i++) {
        const char *s = image_str(*im, rd32(im->base + im->names + 4ull * i));
        if (!s || strcmp(s, name) != 0)
            continue;
        uint32_t idx = rd16(im->base + im->ords + 2ull * i);
        if (idx >= im->nfuncs)
            break;
        uint32_t rva = rd32(im->base + im->funcs + 4ull * idx);
        if (rva == 0 || rva >= im->size)
            break;
        if (rva >= im->exp_rva && rva - im->exp_rva < im->exp_size) {
            set_err("export %s is forwarded to another library", name);
            return 0;
        }
        return rva;
    }
    set_err("the module does not export %s", name);
    return 0;
}

static bool in_code(const PeImage *im, uint64_t rva)
{
    for (unsigned i = 0; i < im->ncode; i++)
        if (rva >= im->code[i].va && rva - im->code[i].va < im->code[i].span)
            return true;
    return false;
}

void *plat_dl_sym(void *lib, const char *name)
{
    PeImage *im = (PeImage *)lib;
    uint32_t rva = export_rva(im, name);
    return rva ? im->base + rva : nullptr;
}

void *plat_dl_func(void *lib, const char *name)
{
    PeImage *im = (PeImage *)lib;
    uint32_t rva = export_rva(im, name);
    if (!rva)
        return nullptr;
    if (!in_code(im, rva)) {
        set_err("export %s is not in an executable section, so it is not a function", name);
        return nullptr;
    }
    return im->base + rva;
}

int plat_dl_inside(void *lib, const void *p, uint64_t n, uint64_t align)
{
    const PeImage *im = (const PeImage *)lib;
    uintptr_t a = (uintptr_t)p, b = (uintptr_t)im->base;
    if (a < b || (align > 1 && a % align))
        return 0;
    return within(a - b, n, im->size);
}

int plat_dl_code(void *lib, const void *p)
{
    const PeImage *im = (const PeImage *)lib;
    uintptr_t a = (uintptr_t)p, b = (uintptr_t)im->base;
    return a >= b && a - b < im->size && in_code(im, a - b);
}

int plat_dl_text(void *lib, const char *p, uint64_t max)
{
    const PeImage *im = (const PeImage *)lib;
    uintptr_t a = (uintptr_t)p, b = (uintptr_t)im->base;
    if (a < b || a - b >= im->size)
        return 0;
    uint64_t room = im->size - (a - b);
    return memchr(p, 0, room < max + 1 ? room : max + 1) != nullptr;
}

const char *plat_dl_error(void)
{
    return tls_dl_err[0] ? tls_dl_err : "unknown error";
}
