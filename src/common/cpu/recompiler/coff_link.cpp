// The x86-64 COFF-to-PE32+ linker: the objects LLVM emits for one code module become one
// DLL image in memory, based at 0x180000000, with no imports and no entry point, exporting
// the names it is given, with base relocations and an exception directory.
//
// The steps run in order over a Link that lives for one call: parse every input (read in
// place), pick COMDAT copies, collect the globals, give each "__imp_X" reference a cell,
// classify and order the sections, lay them out, copy them, apply the relocations, fill
// the import cells, sort .pdata, write the export directory and the base relocations, and
// assemble headers and sections into the output.
//
// Invariants:
// - Every offset, size and count read from an object is checked in 64-bit arithmetic
//   against the object before a pointer is formed from it; string-table names always end
//   inside the table (a tail without a terminator counts as beyond it).
// - Layout arithmetic is 64-bit and checked against the 32-bit RVA space.
// - The first failure ends the link with one message; the output is only set on success.
// - One link at a time per process: the section sort reads sort_link.
#include "common/cpu/recompiler/link.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/utilities/bytes.h"

namespace {

enum { O_TEXT, O_RDATA, O_DATA, O_BSS, O_PDATA, O_RELOC, O_COUNT };

constexpr uint64_t kImageBase = 0x180000000ull;
constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kFileAlign = 0x200;
constexpr uint32_t kPageAlign = 0x1000;
// The last RVA an image may reach; SizeOfImage is 32 bits.
constexpr uint64_t kMaxImage = 0xFFFFF000ull;

constexpr uint32_t SCN_CNT_CODE = 0x20;
constexpr uint32_t SCN_CNT_UNINIT = 0x80;
constexpr uint32_t SCN_LNK_INFO = 0x200;
constexpr uint32_t SCN_LNK_REMOVE = 0x800;
constexpr uint32_t SCN_LNK_COMDAT = 0x1000;
constexpr uint32_t SCN_NRELOC_OVFL = 0x1000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

constexpr uint8_t SYM_EXTERNAL = 2;
constexpr uint8_t SYM_STATIC = 3;
constexpr uint8_t SYM_WEAK_EXTERNAL = 105;
constexpr uint8_t COMDAT_NODUPLICATES = 1;
constexpr uint8_t COMDAT_ASSOCIATIVE = 5;
constexpr int kMaxHops = 8;

const char *const kOutName[O_COUNT] = {".text", ".rdata", ".data", ".bss", ".pdata", ".reloc"};
const uint32_t kOutFlags[O_COUNT] = {0x60000020, 0x40000040, 0xC0000040,
                                     0xC0000080, 0x40000040, 0x42000040};

struct Sec {
    char name[256];
    const uint8_t *header; // the 40-byte section header
    uint32_t flags;
    uint32_t size;
    uint32_t raw;
    uint32_t relocs; // file offset of the first real relocation record
    uint32_t nrelocs;
    int output; // output kind, -1 when left out
    int discarded;
    int selection; // COMDAT selection, 0 while unknown
    uint32_t associate;
    uint32_t rva; // offset in its output section during layout, then image RVA
};

struct Obj {
    const KivLinkInput *input;
    const uint8_t *symbols;
    uint32_t nsymbols;
    uint32_t nsections;
    const uint8_t *strings;
    uint32_t strings_size;
    Sec *sections; // [1, nsections]
};

struct Order {
    uint32_t object;
    uint32_t section;
};

struct Link {
    Obj *objs;
    size_t nobjs;
    KivLinkNames globals; // name -> object << 32 | symbol
    KivLinkNames comdats; // COMDAT key -> object << 32 | section that supplies it
    KivLinkNames weaks;   // name of a weak definition -> object << 32 | its weak external
    KivLinkNames imports; // "__imp_X" -> slot
    size_t nimports;
    uint32_t imports_rva; // offset inside .data during layout, then RVA
    uint32_t out_rva[O_COUNT];
    uint32_t out_size[O_COUNT];
    uint32_t out_raw[O_COUNT];
    uint32_t out_raw_size[O_COUNT];
    char *error;
    size_t error_size;
};

Link *sort_link;

constexpr auto rd16 = kiv_rd16;
constexpr auto rd32 = kiv_rd32;
constexpr auto rd64 = kiv_rd64;
void wr16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> 8 * i);
}
void wr64(uint8_t *p, uint64_t v)
{
    wr32(p, (uint32_t)v);
    wr32(p + 4, (uint32_t)(v >> 32));
}

// [off, off + len) lies inside [0, size), without forming off + len first.
bool fits(uint64_t off, uint64_t len, uint64_t size)
{
    return off <= size && len <= size - off;
}
uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

int fail(Link *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(Link *l, const char *fmt, ...)
{
    if (l->error && l->error_size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(l->error, l->error_size, fmt, ap);
        va_end(ap);
    }
    return -1;
}

const char *obj_name(const Obj &o)
{
    return o.input->name ? o.input->name : "input";
}

// The symbol record fields.
struct Sym {
    const uint8_t *p;
    uint32_t value() const { return rd32(p + 8); }
    int section() const { return (int16_t)rd16(p + 12); }
    uint8_t cls() const { return p[16]; }
    uint8_t naux() const { return p[17]; }
};

Sym sym_at(const Obj &o, uint32_t i)
{
    return Sym{o.symbols + (uint64_t)i * 18};
}

// A name from the string table: empty when the offset lies beyond it, or inside the
// size word (which need not hold a terminator).
const char *string_at(const Obj &o, uint64_t off)
{
    return off >= 4 && off < o.strings_size ? (const char *)o.strings + off : "";
}

// The symbol's name; short names are copied into buf (9 bytes).
const char *sym_name(const Obj &o, Sym s, char *buf)
{
    if (rd32(s.p) == 0)
        return string_at(o, rd32(s.p + 4));
    memcpy(buf, s.p, 8);
    buf[8] = 0;
    return buf;
}

bool starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

int parse(Link *l, size_t index)
{
    Obj &o = l->objs[index];
    const char *name = obj_name(o);
    const uint8_t *d = o.input->data;
    uint64_t n = d ? o.input->size : 0;
    if (n < 20 || rd16(d) != 0x8664 || rd16(d + 16) != 0)
        return fail(l, "%s: not an x86-64 COFF object%s", name, "");
    o.nsections = rd16(d + 2);
    uint32_t symptr = rd32(d + 8);
    o.nsymbols = rd32(d + 12);
    if (!fits(20, (uint64_t)o.nsections * 40, n))
        return fail(l, "%s: truncated COFF object%s", name, "");
    if (symptr == 0 && o.nsymbols == 0) {
        // No symbol table at all: nothing to name, nothing to relocate against.
        o.symbols = d;
        o.strings = nullptr;
        o.strings_size = 0;
    } else {
        uint64_t table = (uint64_t)o.nsymbols * 18;
        if (!fits(symptr, table + 4, n))
            return fail(l, "%s: truncated COFF object%s", name, "");
        o.symbols = d + symptr;
        o.strings = d + symptr + table;
        uint64_t ssize = rd32(o.strings);
        if (ssize < 4)
            ssize = 4;
        if (!fits(symptr + table, ssize, n))
            return fail(l, "%s: truncated COFF object%s", name, "");
        // Names must end inside the table: cut an unterminated tail off.
        while (ssize > 4 && o.strings[ssize - 1] != 0)
            ssize--;
        o.strings_size = (uint32_t)ssize;
    }
    o.sections = (Sec *)calloc((size_t)o.nsections + 1, sizeof(Sec));
    if (!o.sections)
        return fail(l, "out of memory%s%s", "", "");
    for (uint32_t i = 1; i <= o.nsections; i++) {
        Sec &s = o.sections[i];
        const uint8_t *h = d + 20 + (uint64_t)(i - 1) * 40;
        s.header = h;
        if (h[0] == '/') {
            uint64_t off = 0;
            for (int k = 1; k < 8 && h[k] >= '0' && h[k] <= '9'; k++)
                off = off * 10 + (h[k] - '0');
            snprintf(s.name, sizeof s.name, "%s", string_at(o, off));
        } else {
            size_t len = 0;
            while (len < 8 && h[len])
                len++;
            memcpy(s.name, h, len);
            s.name[len] = 0;
        }
        s.size = rd32(h + 16);
        s.raw = rd32(h + 20);
        s.relocs = rd32(h + 24);
        s.nrelocs = rd16(h + 32);
        s.flags = rd32(h + 36);
        s.output = -1;
        if (s.flags & SCN_NRELOC_OVFL) {
            // The real count (including this record) sits in the first record's address.
            if (!fits(s.relocs, 10, n) || rd32(d + s.relocs) == 0)
                return fail(l, "%s: truncated relocations in %s", name, s.name);
            s.nrelocs = rd32(d + s.relocs) - 1;
            s.relocs += 10;
        }
        if (!(s.flags & SCN_CNT_UNINIT) && !fits(s.raw, s.size, n))
            return fail(l, "%s: truncated section %s", name, s.name);
        if (!fits(s.relocs, (uint64_t)s.nrelocs * 10, n))
            return fail(l, "%s: truncated relocations in %s", name, s.name);
    }
    return 0;
}

int classify(const Sec &s)
{
    if (s.flags & (SCN_LNK_INFO | SCN_LNK_REMOVE))
        return -1;
    if (starts_with(s.name, ".debug") || starts_with(s.name, ".llvm"))
        return -1;
    if (strcmp(s.name, ".pdata") == 0 || starts_with(s.name, ".pdata$"))
        return O_PDATA;
    if (s.flags & SCN_CNT_CODE)
        return O_TEXT;
    if (s.flags & SCN_CNT_UNINIT)
        return O_BSS;
    if (s.flags & SCN_MEM_WRITE)
        return O_DATA;
    return O_RDATA;
}

// Every selection kind keeps the first supplier of a key, except that a key one of whose
// suppliers allows no duplicates may be supplied once only; associative sections follow
// the section they hang on.
int comdats(Link *l)
{
    for (size_t i = 0; i < l->nobjs; i++) {
        Obj &o = l->objs[i];
        for (uint64_t j = 0; j < o.nsymbols; j += 1 + sym_at(o, (uint32_t)j).naux()) {
            Sym s = sym_at(o, (uint32_t)j);
            int sn = s.section();
            if (s.cls() != SYM_STATIC || !s.naux() || s.value() != 0 || sn < 1 ||
                (uint32_t)sn > o.nsections || j + 1 >= o.nsymbols)
                continue;
            Sec &sec = o.sections[sn];
            if (!(sec.flags & SCN_LNK_COMDAT) || sec.selection)
                continue;
            const uint8_t *aux = s.p + 18;
            sec.selection = aux[14] ? aux[14] : 2;
            sec.associate = rd16(aux + 12);
        }
        bool *keyed = (bool *)calloc((size_t)o.nsections + 1, sizeof(bool));
        if (!keyed)
            return fail(l, "out of memory%s%s", "", "");
        for (uint64_t j = 0; j < o.nsymbols; j += 1 + sym_at(o, (uint32_t)j).naux()) {
            Sym s = sym_at(o, (uint32_t)j);
            int sn = s.section();
            if (s.cls() != SYM_EXTERNAL || sn < 1 || (uint32_t)sn > o.nsections || keyed[sn])
                continue;
            Sec &sec = o.sections[sn];
            if (!(sec.flags & SCN_LNK_COMDAT) || sec.selection == COMDAT_ASSOCIATIVE ||
                sec.discarded)
                continue;
            keyed[sn] = true;
            char buf[9];
            const char *key = sym_name(o, s, buf);
            size_t owner;
            if (kiv_link_find(&l->comdats, key, &owner) && owner >> 32 != i) {
                const Obj &po = l->objs[owner >> 32];
                if (sec.selection == COMDAT_NODUPLICATES ||
                    po.sections[(uint32_t)owner].selection == COMDAT_NODUPLICATES) {
                    free(keyed);
                    return fail(l, "duplicate symbol %s (%s and %s)", key, obj_name(po),
                                obj_name(o));
                }
                sec.discarded = 1;
            } else if (!kiv_link_find(&l->comdats, key, nullptr)) {
                kiv_link_insert(&l->comdats, key, (size_t)i << 32 | (uint32_t)sn);
            }
        }
        free(keyed);
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < l->nobjs; i++) {
            Obj &o = l->objs[i];
            for (uint32_t k = 1; k <= o.nsections; k++) {
                Sec &sec = o.sections[k];
                if (sec.selection != COMDAT_ASSOCIATIVE || sec.discarded || sec.associate < 1 ||
                    sec.associate > o.nsections || !o.sections[sec.associate].discarded)
                    continue;
                sec.discarded = 1;
                changed = true;
            }
        }
    }
    return 0;
}

bool in_comdat(const Obj &o, int sn)
{
    return sn >= 1 && (uint32_t)sn <= o.nsections && (o.sections[sn].flags & SCN_LNK_COMDAT);
}

int collect_globals(Link *l)
{
    for (size_t i = 0; i < l->nobjs; i++) {
        Obj &o = l->objs[i];
        for (uint64_t j = 0; j < o.nsymbols; j += 1 + sym_at(o, (uint32_t)j).naux()) {
            Sym s = sym_at(o, (uint32_t)j);
            int sn = s.section();
            if (s.cls() != SYM_EXTERNAL || sn == 0)
                continue;
            if (sn > 0 && ((uint32_t)sn > o.nsections || o.sections[sn].output < 0))
                continue;
            char buf[9];
            const char *name = sym_name(o, s, buf);
            size_t prev;
            if (kiv_link_find(&l->globals, name, &prev)) {
                const Obj &po = l->objs[prev >> 32];
                if (in_comdat(po, sym_at(po, (uint32_t)prev).section()) && in_comdat(o, sn))
                    continue;
                return fail(l, "duplicate symbol %s (%s)", name, obj_name(o));
            }
            kiv_link_insert(&l->globals, name, (size_t)i << 32 | j);
        }
    }
    // Weak definitions: a weak external whose default symbol is defined in its own object.
    // They serve references from every object when no strong definition exists; two of
    // them for one name are a conflict, as with any two definitions.
    for (size_t i = 0; i < l->nobjs; i++) {
        Obj &o = l->objs[i];
        for (uint64_t j = 0; j < o.nsymbols; j += 1 + sym_at(o, (uint32_t)j).naux()) {
            Sym s = sym_at(o, (uint32_t)j);
            if (s.cls() != SYM_WEAK_EXTERNAL || s.section() != 0 || !s.naux() ||
                j + 1 >= o.nsymbols)
                continue;
            uint32_t def = rd32(s.p + 18);
            if (def >= o.nsymbols || sym_at(o, def).section() == 0)
                continue;
            char buf[9];
            const char *name = sym_name(o, s, buf);
            size_t prev;
            if (kiv_link_find(&l->weaks, name, &prev)) {
                if (prev >> 32 != i)
                    return fail(l, "duplicate symbol %s (%s and %s)", name,
                                obj_name(l->objs[prev >> 32]), obj_name(o));
                continue;
            }
            kiv_link_insert(&l->weaks, name, (size_t)i << 32 | j);
        }
    }
    return 0;
}

int find_imports(Link *l)
{
    for (size_t i = 0; i < l->nobjs; i++) {
        Obj &o = l->objs[i];
        for (uint64_t j = 0; j < o.nsymbols; j += 1 + sym_at(o, (uint32_t)j).naux()) {
            Sym s = sym_at(o, (uint32_t)j);
            if (s.cls() != SYM_EXTERNAL || s.section() != 0)
                continue;
            char buf[9];
            const char *name = sym_name(o, s, buf);
            if (!starts_with(name, "__imp_") || !kiv_link_find(&l->globals, name + 6, nullptr) ||
                kiv_link_find(&l->imports, name, nullptr))
                continue;
            kiv_link_insert(&l->imports, name, l->nimports++);
        }
    }
    return 0;
}

uint64_t section_alignment(uint32_t flags)
{
    uint32_t v = (flags >> 20) & 0xF;
    return v ? 1ull << (v - 1) : 16;
}

// Grouped sections ("name$suffix") sort by their suffix after every plain one.
const char *group_suffix(const char *name)
{
    const char *p = strchr(name, '$');
    return p ? p : "";
}

int compare_order(const void *pa, const void *pb)
{
    const Order &a = *(const Order *)pa, &b = *(const Order *)pb;
    int c = strcmp(group_suffix(sort_link->objs[a.object].sections[a.section].name),
                   group_suffix(sort_link->objs[b.object].sections[b.section].name));
    if (c)
        return c;
    if (a.object != b.object)
        return a.object < b.object ? -1 : 1;
    return a.section < b.section ? -1 : a.section > b.section;
}

int compare_export(const void *pa, const void *pb)
{
    return strcmp(*(const char *const *)pa, *(const char *const *)pb);
}

int compare_function(const void *pa, const void *pb)
{
    uint32_t a = rd32((const uint8_t *)pa), b = rd32((const uint8_t *)pb);
    return a < b ? -1 : a > b;
}

int compare_u32(const void *pa, const void *pb)
{
    uint32_t a = *(const uint32_t *)pa, b = *(const uint32_t *)pb;
    return a < b ? -1 : a > b;
}

// What a symbol stands for: an RVA inside the image (kind is its output section, or -1
// for __ImageBase), or an absolute value.
struct Target {
    uint32_t value;
    int absolute;
    int kind;
};

int resolve(Link *l, uint32_t object, uint32_t index, Target *t)
{
    for (int hop = 0; hop <= kMaxHops; hop++) {
        const Obj &o = l->objs[object];
        if (index >= o.nsymbols)
            return fail(l, "%s: bad symbol index%s", obj_name(o), "");
        Sym s = sym_at(o, index);
        int sn = s.section();
        char buf[9];
        const char *name = sym_name(o, s, buf);
        size_t self = (size_t)object << 32 | index, g;
        bool global = kiv_link_find(&l->globals, name, &g) && g != self;
        if (sn == -1) {
            *t = {s.value(), 1, -1};
            return 0;
        }
        if (sn > 0) {
            if ((uint32_t)sn > o.nsections)
                return fail(l, "%s: bad section number%s", obj_name(o), "");
            const Sec &sec = o.sections[sn];
            if (sec.output >= 0) {
                *t = {sec.rva + s.value(), 0, sec.output};
                return 0;
            }
            if (s.cls() != SYM_EXTERNAL || !global)
                return fail(l, "%s: reference to discarded section %s", obj_name(o), sec.name);
            object = (uint32_t)(g >> 32);
            index = (uint32_t)g;
            continue;
        }
        if (global) {
            object = (uint32_t)(g >> 32);
            index = (uint32_t)g;
            continue;
        }
        size_t w;
        if (kiv_link_find(&l->weaks, name, &w) && w != self) {
            object = (uint32_t)(w >> 32);
            index = (uint32_t)w;
            continue;
        }
        if (s.cls() == SYM_WEAK_EXTERNAL && s.naux() && (uint64_t)index + 1 < o.nsymbols) {
            index = rd32(s.p + 18);
            continue;
        }
        size_t slot;
        if (kiv_link_find(&l->imports, name, &slot)) {
            *t = {l->imports_rva + (uint32_t)slot * 8, 0, O_DATA};
            return 0;
        }
        if (strcmp(name, "__ImageBase") == 0) {
            *t = {0, 0, -1};
            return 0;
        }
        if (strcmp(name, "_fltused") == 0) {
            *t = {0x9875, 1, -1};
            return 0;
        }
        if (s.value() != 0)
            return fail(l, "%s: common symbol %s is not supported", obj_name(o), name);
        return fail(l, "undefined symbol %s (referenced by %s)", name, obj_name(o));
    }
    return fail(l, "%s: symbol alias loop%s", obj_name(l->objs[object]), "");
}

// The append may move the buffer, so its data is read only after it.
void push_u32(KivLinkBuffer *b, uint32_t v)
{
    size_t at = kiv_link_append(b, nullptr, 4);
    wr32(b->data + at, v);
}

struct Image {
    Link *l;
    const char *const *exports;
    size_t nexports;
    const char *soname;
    Order *order;
    size_t norder;
    const char **names; // sorted copy of the exports
    uint64_t edir_off;  // export directory offset inside .rdata
    uint64_t edir_size;
    uint16_t sec_index[O_COUNT]; // 1-based section-table index of each present kind
    KivLinkBuffer out[O_COUNT];
    KivLinkBuffer fixups; // u32 RVAs needing a 64-bit base relocation
};

int layout(Image *im)
{
    Link *l = im->l;
    uint64_t size[O_COUNT] = {};
    for (int k = 0; k < O_RELOC; k++) {
        for (size_t i = 0; i < im->norder; i++) {
            Sec &s = l->objs[im->order[i].object].sections[im->order[i].section];
            if (s.output != k)
                continue;
            uint64_t off = align_up(size[k], section_alignment(s.flags));
            size[k] = off + s.size;
            if (size[k] > kMaxImage)
                return fail(l, "image too large");
            s.rva = (uint32_t)off;
        }
    }
    if (l->nimports) {
        size[O_DATA] = align_up(size[O_DATA], 8);
        l->imports_rva = (uint32_t)size[O_DATA];
        size[O_DATA] += 8 * (uint64_t)l->nimports;
    }
    if (im->nexports) {
        im->edir_off = align_up(size[O_RDATA], 4);
        im->edir_size = 41 + 10 * (uint64_t)im->nexports + strlen(im->soname);
        for (size_t i = 0; i < im->nexports; i++)
            im->edir_size += strlen(im->exports[i]) + 1;
        size[O_RDATA] = im->edir_off + im->edir_size;
    }
    uint64_t cur = kPageAlign;
    uint16_t index = 0;
    for (int k = 0; k < O_RELOC; k++) {
        if (size[k] > kMaxImage)
            return fail(l, "image too large");
        l->out_rva[k] = (uint32_t)cur;
        l->out_size[k] = (uint32_t)size[k];
        if (k == O_TEXT || size[k]) {
            im->sec_index[k] = ++index;
            cur = align_up(cur + (size[k] ? size[k] : 1), kPageAlign);
            if (cur > kMaxImage)
                return fail(l, "image too large");
        }
    }
    l->out_rva[O_RELOC] = (uint32_t)cur;
    l->imports_rva += l->out_rva[O_DATA];
    for (size_t i = 0; i < im->norder; i++) {
        Sec &s = l->objs[im->order[i].object].sections[im->order[i].section];
        s.rva += l->out_rva[s.output];
    }
    return 0;
}

void copy_sections(Image *im)
{
    Link *l = im->l;
    for (int k = 0; k < O_RELOC; k++)
        if (k != O_BSS)
            kiv_link_reserve(&im->out[k], l->out_size[k]);
    if (l->out_size[O_TEXT])
        memset(im->out[O_TEXT].data, 0xCC, l->out_size[O_TEXT]);
    for (size_t i = 0; i < im->norder; i++) {
        const Obj &o = l->objs[im->order[i].object];
        const Sec &s = o.sections[im->order[i].section];
        if (s.output == O_BSS || !s.size)
            continue;
        uint8_t *dst = im->out[s.output].data + (s.rva - l->out_rva[s.output]);
        if (s.flags & SCN_CNT_UNINIT)
            memset(dst, 0, s.size);
        else
            memcpy(dst, o.input->data + s.raw, s.size);
    }
}

int relocate(Image *im)
{
    Link *l = im->l;
    for (size_t i = 0; i < im->norder; i++) {
        uint32_t object = im->order[i].object;
        const Obj &o = l->objs[object];
        const Sec &s = o.sections[im->order[i].section];
        if (s.output == O_BSS)
            continue;
        uint8_t *base = im->out[s.output].data + (s.rva - l->out_rva[s.output]);
        for (uint32_t r = 0; r < s.nrelocs; r++) {
            const uint8_t *rec = o.input->data + s.relocs + (uint64_t)r * 10;
            uint32_t addr = rd32(rec), type = rd16(rec + 8);
            if (type == 0)
                continue;
            uint32_t width = type == 1 ? 8 : 4;
            if (!fits(addr, width, s.size))
                return fail(l, "%s: relocation outside section %s", obj_name(o), s.name);
            Target t;
            if (resolve(l, object, rd32(rec + 4), &t))
                return -1;
            uint8_t *field = base + addr;
            uint32_t p = s.rva + addr;
            switch (type) {
            case 1:
                wr64(field, rd64(field) + t.value + (t.absolute ? 0 : kImageBase));
                if (!t.absolute)
                    push_u32(&im->fixups, p);
                break;
            case 2:
                if (!t.absolute)
                    return fail(l, "%s: 32-bit absolute address in %s", obj_name(o), s.name);
                wr32(field, rd32(field) + t.value);
                break;
            case 3: wr32(field, rd32(field) + t.value); break;
            case 4:
            case 5:
            case 6:
            case 7:
            case 8:
            case 9: {
                int64_t d = (int64_t)t.value + (int32_t)rd32(field) - (int64_t)p - (type - 4) - 4;
                if (d < INT32_MIN || d > INT32_MAX)
                    return fail(l, "%s: relocation out of range", obj_name(o));
                wr32(field, (uint32_t)d);
                break;
            }
            case 10:
                // The index of the target's section in the image's section table.
                wr16(field, t.absolute || t.kind < 0 ? 0 : im->sec_index[t.kind]);
                break;
            case 11: {
                uint32_t sbase = t.absolute || t.kind < 0 ? 0 : l->out_rva[t.kind];
                wr32(field, rd32(field) + t.value - sbase);
                break;
            }
            default: return fail(l, "%s: unsupported relocation type %u", obj_name(o), type);
            }
        }
    }
    return 0;
}

int fill_imports(Image *im)
{
    Link *l = im->l;
    uint8_t *data = im->out[O_DATA].data;
    for (size_t i = 0; i < l->imports.capacity; i++) {
        const char *key = l->imports.keys[i];
        if (!key)
            continue;
        size_t g = 0;
        kiv_link_find(&l->globals, key + 6, &g);
        Target t;
        if (resolve(l, (uint32_t)(g >> 32), (uint32_t)g, &t))
            return -1;
        uint32_t cell = l->imports_rva + (uint32_t)l->imports.values[i] * 8;
        wr64(data + (cell - l->out_rva[O_DATA]), t.absolute ? t.value : kImageBase + t.value);
        if (!t.absolute)
            push_u32(&im->fixups, cell);
    }
    return 0;
}

int write_exports(Image *im)
{
    Link *l = im->l;
    size_t n = im->nexports;
    if (!n)
        return 0;
    for (size_t i = 0; i < n; i++)
        im->names[i] = im->exports[i];
    qsort(im->names, n, sizeof *im->names, compare_export);
    uint8_t *e = im->out[O_RDATA].data + im->edir_off;
    uint32_t dir = l->out_rva[O_RDATA] + (uint32_t)im->edir_off;
    uint32_t functions = dir + 40, names = functions + 4 * (uint32_t)n,
             ordinals = names + 4 * (uint32_t)n, text = ordinals + 2 * (uint32_t)n;
    wr32(e + 12, text);
    wr32(e + 16, 1);
    wr32(e + 20, (uint32_t)n);
    wr32(e + 24, (uint32_t)n);
    wr32(e + 28, functions);
    wr32(e + 32, names);
    wr32(e + 36, ordinals);
    size_t len = strlen(im->soname) + 1;
    memcpy(e + (text - dir), im->soname, len);
    text += (uint32_t)len;
    for (size_t i = 0; i < n; i++) {
        size_t g;
        if (!kiv_link_find(&l->globals, im->names[i], &g))
            return fail(l, "exported symbol %s is not defined", im->names[i]);
        Target t;
        if (resolve(l, (uint32_t)(g >> 32), (uint32_t)g, &t))
            return -1;
        wr32(e + 40 + 4 * i, t.value);
        wr32(e + (names - dir) + 4 * i, text);
        wr16(e + (ordinals - dir) + 2 * i, (uint16_t)i);
        len = strlen(im->names[i]) + 1;
        memcpy(e + (text - dir), im->names[i], len);
        text += (uint32_t)len;
    }
    return 0;
}

// Blocks of one 4 KiB page each: page RVA, block size, one entry per address, padded to
// a multiple of 4 bytes.
void write_base_relocs(Image *im)
{
    size_t n = im->fixups.size / 4;
    uint32_t *rvas = (uint32_t *)im->fixups.data;
    if (n)
        qsort(rvas, n, 4, compare_u32);
    KivLinkBuffer *b = &im->out[O_RELOC];
    // An image with nothing to fix still carries one block of padding entries: a loader
    // takes a missing table to mean the image runs only at its preferred base.
    if (n == 0) {
        push_u32(b, 0);
        push_u32(b, 12);
        push_u32(b, 0);
    }
    for (size_t i = 0; i < n;) {
        uint32_t page = rvas[i] & ~0xFFFu;
        size_t j = i;
        while (j < n && (rvas[j] & ~0xFFFu) == page)
            j++;
        size_t count = j - i;
        push_u32(b, page);
        push_u32(b, (uint32_t)(8 + 2 * count + (count & 1) * 2));
        for (; i < j; i++) {
            uint8_t e[2];
            wr16(e, (uint16_t)(0xA000 | (rvas[i] & 0xFFF)));
            kiv_link_append(b, e, 2);
        }
        if (count & 1)
            kiv_link_append(b, nullptr, 2);
    }
    im->l->out_size[O_RELOC] = (uint32_t)b->size;
}

int assemble(Image *im, KivLinkOutput *output)
{
    Link *l = im->l;
    uint64_t reloc_end = (uint64_t)l->out_rva[O_RELOC] + l->out_size[O_RELOC];
    if (reloc_end > kMaxImage)
        return fail(l, "image too large");
    uint32_t size_of_image =
        l->out_size[O_RELOC] ? (uint32_t)align_up(reloc_end, kPageAlign) : l->out_rva[O_RELOC];
    uint64_t file = kHeadersSize;
    int nsections = 0;
    for (int k = 0; k < O_COUNT; k++) {
        if (k != O_TEXT && !l->out_size[k])
            continue;
        nsections++;
        if (k == O_BSS)
            continue;
        l->out_raw[k] = (uint32_t)file;
        l->out_raw_size[k] = (uint32_t)align_up(l->out_size[k], kFileAlign);
        file += l->out_raw_size[k];
    }
    KivLinkBuffer img = {};
    kiv_link_reserve(&img, (size_t)file);
    uint8_t *h = img.data;
    wr16(h, 0x5A4D);
    wr32(h + 0x3C, 0x80);
    memcpy(h + 0x80, "PE\0\0", 4);
    uint8_t *c = h + 0x84;
    wr16(c, 0x8664);
    wr16(c + 2, (uint16_t)nsections);
    wr16(c + 16, 0xF0);
    wr16(c + 18, 0x2022);
    uint8_t *opt = h + 0x98;
    wr16(opt, 0x20B);
    opt[2] = 14;
    wr32(opt + 4, l->out_raw_size[O_TEXT]);
    wr32(opt + 8, l->out_raw_size[O_RDATA] + l->out_raw_size[O_DATA] + l->out_raw_size[O_PDATA] +
                      l->out_raw_size[O_RELOC]);
    wr32(opt + 12, (uint32_t)align_up(l->out_size[O_BSS], kFileAlign));
    wr32(opt + 20, l->out_rva[O_TEXT]);
    wr64(opt + 24, kImageBase);
    wr32(opt + 32, kPageAlign);
    wr32(opt + 36, kFileAlign);
    wr16(opt + 40, 6);
    wr16(opt + 48, 6);
    wr32(opt + 56, size_of_image);
    wr32(opt + 60, kHeadersSize);
    wr16(opt + 68, 3);
    wr16(opt + 70, 0x160);
    wr64(opt + 72, 0x100000);
    wr64(opt + 80, 0x1000);
    wr64(opt + 88, 0x100000);
    wr64(opt + 96, 0x1000);
    wr32(opt + 108, 16);
    uint8_t *dirs = opt + 112;
    if (im->nexports) {
        wr32(dirs + 0 * 8, l->out_rva[O_RDATA] + (uint32_t)im->edir_off);
        wr32(dirs + 0 * 8 + 4, (uint32_t)im->edir_size);
    }
    if (l->out_size[O_PDATA]) {
        wr32(dirs + 3 * 8, l->out_rva[O_PDATA]);
        wr32(dirs + 3 * 8 + 4, l->out_size[O_PDATA]);
    }
    if (l->out_size[O_RELOC]) {
        wr32(dirs + 5 * 8, l->out_rva[O_RELOC]);
        wr32(dirs + 5 * 8 + 4, l->out_size[O_RELOC]);
    }
    uint8_t *st = h + 0x188;
    for (int k = 0; k < O_COUNT; k++) {
        if (k != O_TEXT && !l->out_size[k])
            continue;
        memcpy(st, kOutName[k], strlen(kOutName[k]));
        wr32(st + 8, l->out_size[k]);
        wr32(st + 12, l->out_rva[k]);
        wr32(st + 16, l->out_raw_size[k]);
        wr32(st + 20, l->out_raw[k]);
        wr32(st + 36, kOutFlags[k]);
        st += 40;
        if (k != O_BSS && l->out_size[k])
            memcpy(h + l->out_raw[k], im->out[k].data, l->out_size[k]);
    }
    output->data = img.data;
    output->size = img.size;
    return 0;
}

int link_all(Image *im, KivLinkOutput *output)
{
    Link *l = im->l;
    for (size_t i = 0; i < l->nobjs; i++)
        if (parse(l, i))
            return -1;
    for (size_t i = 0; i < l->nobjs; i++)
        for (uint32_t k = 1; k <= l->objs[i].nsections; k++)
            l->objs[i].sections[k].output = classify(l->objs[i].sections[k]);
    if (comdats(l))
        return -1;
    size_t norder = 0;
    for (size_t i = 0; i < l->nobjs; i++)
        for (uint32_t k = 1; k <= l->objs[i].nsections; k++) {
            Sec &s = l->objs[i].sections[k];
            if (s.discarded)
                s.output = -1;
            if (s.output >= 0)
                norder++;
        }
    if (collect_globals(l) || find_imports(l))
        return -1;

    im->order = (Order *)calloc(norder ? norder : 1, sizeof(Order));
    im->names = (const char **)calloc(im->nexports ? im->nexports : 1, sizeof(char *));
    if (!im->order || !im->names)
        return fail(l, "out of memory%s%s", "", "");
    for (size_t i = 0; i < l->nobjs; i++)
        for (uint32_t k = 1; k <= l->objs[i].nsections; k++)
            if (l->objs[i].sections[k].output >= 0)
                im->order[im->norder++] = {(uint32_t)i, k};
    sort_link = l;
    qsort(im->order, im->norder, sizeof(Order), compare_order);
    sort_link = nullptr;

    if (layout(im))
        return -1;
    copy_sections(im);
    if (relocate(im) || fill_imports(im))
        return -1;
    if (l->out_size[O_PDATA] % 12 == 0 && l->out_size[O_PDATA])
        qsort(im->out[O_PDATA].data, l->out_size[O_PDATA] / 12, 12, compare_function);
    if (write_exports(im))
        return -1;
    write_base_relocs(im);
    return assemble(im, output);
}

} // namespace

int kiv_link_coff(const KivLinkInput *inputs, size_t count, const char *const *exports,
                  size_t export_count, const char *soname, KivLinkOutput *output, char *error,
                  size_t error_size)
{
    KivLinkOutput none = {};
    if (!output)
        output = &none;
    *output = {};
    Link l = {};
    l.error = error;
    l.error_size = error_size;
    if (error && error_size)
        error[0] = 0;
    Image im = {};
    im.l = &l;
    im.exports = exports;
    im.nexports = exports ? export_count : 0;
    im.soname = soname ? soname : "";
    int rc;
    l.objs = (Obj *)calloc(count ? count : 1, sizeof(Obj));
    if (!l.objs) {
        rc = fail(&l, "out of memory%s%s", "", "");
    } else {
        l.nobjs = count;
        for (size_t i = 0; i < count; i++)
            l.objs[i].input = &inputs[i];
        rc = link_all(&im, output);
    }
    for (size_t i = 0; l.objs && i < l.nobjs; i++)
        free(l.objs[i].sections);
    free(l.objs);
    kiv_link_names_free(&l.globals);
    kiv_link_names_free(&l.comdats);
    kiv_link_names_free(&l.weaks);
    kiv_link_names_free(&l.imports);
    free(im.order);
    free(im.names);
    for (int k = 0; k < O_COUNT; k++)
        free(im.out[k].data);
    free(im.fixups.data);
    return rc;
}
