// nxpack: the test packer. Turns an AArch64 (or 32-bit ARM) ELF executable linked at
// address 0 into the console's NSO or NRO executable, and writes NPDM descriptors, so
// tests can build every fixture from source.
//
//   nxpack nso  IN.elf OUT.nso [--compress=SEGS] [--hash=SEGS] [--build-id=HEX]
//   nxpack nro  IN.elf OUT.nro [--icon=FILE] [--nacp=FILE] [--romfs=FILE] [--build-id=HEX]
//   nxpack npdm OUT.npdm [--title-id=HEX] [--32] [--aspace=N] [--prio=N] [--core=N]
//                        [--stack=N] [--name=TEXT]
//
// SEGS is a subset of the letters t (text), r (read-only), d (data); both default to
// "trd" and may be empty. Numbers take C syntax (0x... for hexadecimal). The build id is
// the ELF's GNU build-id note (zero-padded to 32 bytes) unless --build-id gives one.
//
// Segments come from the ELF's PT_LOAD headers: the executable one must start at address
// 0 (it holds the start header: a branch, the MOD0 offset, and for an NRO 0x78 spare
// bytes the NRO header is written over); the read-only ones form the read-only segment
// and the writable ones the data segment, whose memory size past the file gives bss.
// An NRO's segments are padded to pages so that they tile its image.
#include <lz4.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

[[noreturn]] static void die(const char *fmt, const char *arg = "")
{
    fprintf(stderr, "nxpack: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
    exit(1);
}

static Bytes read_all(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        die("cannot open %s", path);
    Bytes b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

static void write_all(const char *path, const Bytes &b)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        die("cannot create %s", path);
    if (fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0)
        die("cannot write %s", path);
}

static uint64_t rd(const Bytes &b, uint64_t off, int n)
{
    if (off > b.size() || (uint64_t)n > b.size() - off)
        die("ELF field outside the file");
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | b[off + i];
    return v;
}

static void put(Bytes &b, uint64_t off, uint64_t v, int n)
{
    if (b.size() < off + n)
        b.resize(off + n);
    for (int i = 0; i < n; i++)
        b[off + i] = (uint8_t)(v >> (8 * i));
}

static uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) & ~(a - 1);
}

static void sha256(const uint8_t *p, size_t n, uint8_t out[32])
{
    unsigned len = 0;
    static const uint8_t empty = 0;
    if (!EVP_Digest(n ? p : &empty, n, out, &len, EVP_sha256(), nullptr))
        die("SHA-256 failed");
}

struct Range {
    uint64_t start = 0, end = 0; // image offsets
    bool any = false;
    void add(uint64_t s, uint64_t e)
    {
        if (!any || s < start)
            start = s;
        if (!any || e > end)
            end = e;
        any = true;
    }
};

// The ELF flattened: the image as loaded at 0 and its three segments.
struct Elf {
    Bytes image; // up to the end of the data's file bytes
    Range text, ro, data;
    uint64_t bss_end = 0;
    uint8_t build_id[32] = {};
};

static Elf read_elf(const char *path)
{
    Bytes f = read_all(path);
    if (f.size() < 0x34 || memcmp(f.data(),
                                  "\x7f"
                                  "ELF",
                                  4) != 0)
        die("%s is not an ELF file", path);
    bool is64 = f[4] == 2;
    if (f[5] != 1)
        die("%s is not little-endian", path);
    uint64_t phoff = is64 ? rd(f, 0x20, 8) : rd(f, 0x1C, 4);
    uint64_t phent = rd(f, is64 ? 0x36 : 0x2A, 2), phnum = rd(f, is64 ? 0x38 : 0x2C, 2);
    Elf e;
    struct Load {
        uint64_t off, vaddr, filesz, memsz, flags;
    };
    std::vector<Load> loads;
    for (uint64_t i = 0; i < phnum; i++) {
        uint64_t ph = phoff + i * phent;
        uint64_t type = rd(f, ph, 4);
        Load l;
        if (is64) {
            l = {rd(f, ph + 8, 8), rd(f, ph + 16, 8), rd(f, ph + 32, 8), rd(f, ph + 40, 8),
                 rd(f, ph + 4, 4)};
        } else {
            l = {rd(f, ph + 4, 4), rd(f, ph + 8, 4), rd(f, ph + 16, 4), rd(f, ph + 20, 4),
                 rd(f, ph + 24, 4)};
        }
        if (type == 4) { // PT_NOTE: look for the GNU build id
            for (uint64_t n = l.off; n + 12 <= l.off + l.filesz;) {
                uint64_t namesz = rd(f, n, 4), descsz = rd(f, n + 4, 4), ntype = rd(f, n + 8, 4);
                uint64_t desc = n + 12 + align_up(namesz, 4);
                if (ntype == 3 && namesz == 4 && memcmp(&f[n + 12], "GNU", 4) == 0) {
                    if (desc + descsz > f.size())
                        die("bad build-id note");
                    memcpy(e.build_id, &f[desc], descsz < 32 ? descsz : 32);
                }
                n = desc + align_up(descsz, 4);
            }
        }
        if (type != 1)
            continue;
        if (l.off + l.filesz > f.size() || l.filesz > l.memsz)
            die("PT_LOAD outside %s", path);
        loads.push_back(l);
    }
    for (const Load &l : loads) {
        if (l.flags & 1)
            e.text.add(l.vaddr, l.vaddr + l.filesz);
        else if (l.flags & 2)
            e.data.add(l.vaddr, l.vaddr + l.filesz);
        else
            e.ro.add(l.vaddr, l.vaddr + l.filesz);
        if (l.vaddr + l.memsz > e.bss_end)
            e.bss_end = l.vaddr + l.memsz;
    }
    if (!e.text.any || e.text.start != 0)
        die("%s: the executable segment must start at address 0", path);
    if (!e.ro.any)
        e.ro.start = e.ro.end = e.text.end;
    if (!e.data.any)
        e.data.start = e.data.end = e.ro.end;
    if (e.ro.start < e.text.end || e.data.start < e.ro.end)
        die("%s: segments must be text, read-only, data", path);
    e.image.assign(e.data.end, 0);
    for (const Load &l : loads)
        if (l.filesz)
            memcpy(&e.image[l.vaddr], &f[l.off], l.filesz);
    if (e.bss_end < e.data.end)
        e.bss_end = e.data.end;
    return e;
}

static void parse_hex(const char *text, uint8_t *out, size_t max)
{
    memset(out, 0, max);
    size_t n = strlen(text);
    if (n % 2 || n / 2 > max)
        die("bad hexadecimal bytes %s", text);
    for (size_t i = 0; i < n / 2; i++) {
        char two[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end;
        out[i] = (uint8_t)strtoul(two, &end, 16);
        if (*end)
            die("bad hexadecimal bytes %s", text);
    }
}

static uint64_t parse_num(const char *text)
{
    char *end;
    uint64_t v = strtoull(text, &end, 0);
    if (!*text || *end)
        die("bad number %s", text);
    return v;
}

static unsigned seg_mask(const char *letters)
{
    unsigned m = 0;
    for (const char *c = letters; *c; c++) {
        const char *at = strchr("trd", *c);
        if (!at)
            die("segment letters are t, r, d: %s", letters);
        m |= 1u << (at - "trd");
    }
    return m;
}

static const char *opt(const char *arg, const char *name)
{
    size_t n = strlen(name);
    return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

static void write_nso(const Elf &e, const char *out, unsigned compress, unsigned hash)
{
    Bytes f(0x100, 0);
    memcpy(f.data(), "NSO0", 4);
    put(f, 0x0C, compress | hash << 3, 4);
    const Range seg[3] = {e.text, e.ro, e.data};
    for (int i = 0; i < 3; i++) {
        uint64_t size = seg[i].end - seg[i].start;
        const uint8_t *src = e.image.data() + seg[i].start;
        Bytes stored;
        if (compress & (1u << i)) {
            stored.resize(LZ4_compressBound((int)size));
            int n = LZ4_compress_default((const char *)src, (char *)stored.data(), (int)size,
                                         (int)stored.size());
            if (n <= 0)
                die("LZ4 compression failed");
            stored.resize(n);
        } else {
            stored.assign(src, src + size);
        }
        put(f, 0x10 + 0x10 * i, f.size(), 4);
        put(f, 0x14 + 0x10 * i, seg[i].start, 4);
        put(f, 0x18 + 0x10 * i, size, 4);
        put(f, 0x60 + 4 * i, stored.size(), 4);
        uint8_t digest[32];
        sha256(src, size, digest);
        memcpy(&f[0xA0 + 0x20 * i], digest, 32);
        f.insert(f.end(), stored.begin(), stored.end());
    }
    put(f, 0x3C, e.bss_end - e.data.end, 4);
    memcpy(&f[0x40], e.build_id, 32);
    write_all(out, f);
}

static void write_nro(const Elf &e, const char *out, const char *icon, const char *nacp,
                      const char *romfs)
{
    // The segments tile the image: text runs up to the read-only start, read-only up to the
    // data start, and the data to the end of the image (its last page padded).
    uint64_t ro_off = e.ro.start, data_off = e.data.start;
    uint64_t image_size = align_up(e.data.end, 0x1000);
    if (e.text.end < 0x80)
        die("text must hold the 0x80-byte header");
    Bytes f(e.image);
    f.resize(image_size, 0);
    memset(&f[0x08], 0, 0x78);
    memcpy(&f[0x10], "NRO0", 4);
    put(f, 0x18, image_size, 4);
    put(f, 0x20, 0, 4);
    put(f, 0x24, ro_off, 4);
    put(f, 0x28, ro_off, 4);
    put(f, 0x2C, data_off - ro_off, 4);
    put(f, 0x30, data_off, 4);
    put(f, 0x34, image_size - data_off, 4);
    uint64_t bss_end = align_up(e.bss_end, 0x1000);
    put(f, 0x38, bss_end > image_size ? bss_end - image_size : 0, 4);
    memcpy(&f[0x40], e.build_id, 32);
    if (icon || nacp || romfs) {
        Bytes aset(0x38, 0);
        memcpy(aset.data(), "ASET", 4);
        const char *files[3] = {icon, nacp, romfs};
        for (int i = 0; i < 3; i++) {
            if (!files[i])
                continue;
            Bytes b = read_all(files[i]);
            put(aset, 0x08 + 0x10 * i, aset.size(), 8);
            put(aset, 0x10 + 0x10 * i, b.size(), 8);
            aset.insert(aset.end(), b.begin(), b.end());
        }
        f.insert(f.end(), aset.begin(), aset.end());
    }
    write_all(out, f);
}

static void write_npdm(const char *out, int argc, char **argv)
{
    uint64_t title = 0x0100000000001000ull, aspace = 3, prio = 44, core = 0, stack = 0x100000;
    int is64 = 1;
    const char *name = "Application";
    for (int i = 0; i < argc; i++) {
        const char *v;
        if ((v = opt(argv[i], "--title-id")))
            title = strtoull(v, nullptr, 16);
        else if (strcmp(argv[i], "--32") == 0)
            is64 = 0;
        else if ((v = opt(argv[i], "--aspace")))
            aspace = parse_num(v);
        else if ((v = opt(argv[i], "--prio")))
            prio = parse_num(v);
        else if ((v = opt(argv[i], "--core")))
            core = parse_num(v);
        else if ((v = opt(argv[i], "--stack")))
            stack = parse_num(v);
        else if ((v = opt(argv[i], "--name")))
            name = v;
        else
            die("unknown option %s", argv[i]);
    }
    Bytes f(0x80 + 0x40, 0);
    memcpy(f.data(), "META", 4);
    f[0x0C] = (uint8_t)(is64 | (aspace & 7) << 1);
    f[0x0E] = (uint8_t)prio;
    f[0x0F] = (uint8_t)core;
    put(f, 0x1C, stack, 4);
    memcpy(&f[0x20], name, strlen(name) < 16 ? strlen(name) : 16);
    put(f, 0x70, 0x80, 4);
    put(f, 0x74, 0x40, 4);
    memcpy(&f[0x80], "ACI0", 4);
    put(f, 0x90, title, 8);
    write_all(out, f);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        die("usage: nxpack nso|nro IN.elf OUT [options] | nxpack npdm OUT [options]");
    std::string kind = argv[1];
    if (kind == "npdm") {
        write_npdm(argv[2], argc - 3, argv + 3);
        return 0;
    }
    if (argc < 4 || (kind != "nso" && kind != "nro"))
        die("unknown command %s", argv[1]);
    Elf e = read_elf(argv[2]);
    unsigned compress = 7, hash = 7;
    const char *icon = nullptr, *nacp = nullptr, *romfs = nullptr;
    for (int i = 4; i < argc; i++) {
        const char *v;
        if ((v = opt(argv[i], "--compress")))
            compress = seg_mask(v);
        else if ((v = opt(argv[i], "--hash")))
            hash = seg_mask(v);
        else if ((v = opt(argv[i], "--build-id")))
            parse_hex(v, e.build_id, 32);
        else if ((v = opt(argv[i], "--icon")))
            icon = v;
        else if ((v = opt(argv[i], "--nacp")))
            nacp = v;
        else if ((v = opt(argv[i], "--romfs")))
            romfs = v;
        else
            die("unknown option %s", argv[i]);
    }
    if (kind == "nso")
        write_nso(e, argv[3], compress, hash);
    else
        write_nro(e, argv[3], icon, nacp, romfs);
    return 0;
}
