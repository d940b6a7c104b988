// MOD0, the dynamic table, symbols, relocations and the unwind index of one module image.
//
// Every offset and size read from the image is checked against image_size (for bytes we
// read) or the module size (for relocation targets, which may lie in the zero-filled bss)
// in 64-bit arithmetic before a byte is touched. Values are collected as image offsets:
// function starts (function symbols, FDE starts), targets of relative relocations that
// land in text, and FDE ranges. A bad unwind index never fails the module: its message
// is kept in eh_error with the FDEs read before it.
#include "nx/loader/dynamic.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "nx/loader/bytes.h"

namespace {

// Only tags below DT_MAX_RECORDED are kept, since the tag itself indexes the arrays in Dyn.
// Recording a higher tag means raising that bound as well.
enum : uint64_t {
    DT_NULL = 0,
    DT_HASH = 4,
    DT_STRTAB = 5,
    DT_SYMTAB = 6,
    DT_RELA = 7,
    DT_RELASZ = 8,
    DT_RELAENT = 9,
    DT_STRSZ = 10,
    DT_SYMENT = 11,
    DT_REL = 17,
    DT_RELSZ = 18,
    DT_RELENT = 19,
    DT_RELRSZ = 35,
    DT_RELR = 36,
    DT_RELRENT = 37,
    DT_MAX_RECORDED = 38,
};

// Relative relocations name no symbol: the addend alone gives the target as an offset from the
// load base, which is why only these types yield pointer candidates here.
constexpr uint32_t R_AARCH64_RELATIVE = 1027;
constexpr uint32_t R_ARM_RELATIVE = 23;

// One slot per tag value. The has flag separates an absent tag from one present with value 0;
// parse_dynamic zeroes the whole struct first, so an absent tag also reads as 0.
struct Dyn {
    bool has[DT_MAX_RECORDED];
    uint64_t val[DT_MAX_RECORDED];
};

// CIE offset -> FDE pointer encoding, open addressing; each CIE is parsed once however
// many FDEs name it.
struct CieCache {
    // Keys and vals are parallel arrays of cap entries, and cap is 0 or a power of two because
    // cie_slot masks with cap - 1. The destructor frees both arrays, so an instance must not be
    // copied: the copy would free them again.
    uint64_t *keys = nullptr;
    uint8_t *vals = nullptr;
    size_t cap = 0, count = 0;
    ~CieCache()
    {
        free(keys);
        free(vals);
    }
};

} // namespace

// Besides writing the message, this sets the flag that lets parse_module and finish tell exhausted
// memory from a malformed image, as both come back as -1.
static int oom(Parser *p)
{
    p->oom = 1;
    return kiv_fail(p->error, p->error_size, "loader: out of memory");
}

static int fail(Parser *p, const char *text)
{
    return kiv_fail(p->error, p->error_size, text);
}

// Appends one element, growing the list by doubling from 16.
template <typename T>
static int push(Parser *p, T **list, size_t *count, size_t *cap, const T &v)
{
    // Storage moves by realloc, so elements must be plain data that survives a byte copy. A failed
    // realloc leaves the old list, count and cap valid, and the element stays with the caller, who
    // must free whatever it owns.
    if (*count == *cap) {
        size_t ncap = *cap ? *cap * 2 : 16;
        T *n = (T *)realloc(*list, ncap * sizeof(T));
        if (!n)
            return oom(p);
        *list = n;
        *cap = ncap;
    }
    (*list)[(*count)++] = v;
    return 0;
}

static bool in_text(const KivModuleImage *m, uint64_t v)
{
    // Comparing the distance from text_off avoids forming text_off + text_size, which could wrap.
    // The end is exclusive: with text_off 0x1000 and text_size 0x200, 0x11FF is inside and 0x1200
    // is not.
    return v >= m->text_off && v - m->text_off < m->text_size;
}

// Reads a W-byte word at a relocation target; bytes past the image are bss and read as 0.
static uint64_t target_word(const KivModuleImage *m, uint64_t off, unsigned w)
{
    // The buffer starts zeroed, so a word that straddles the end of the image keeps its real low
    // bytes and gets zeros above them.
    uint8_t b[8] = {};
    for (unsigned i = 0; i < w; i++)
        if (off + i < m->image_size)
            b[i] = m->image[off + i];
    return w == 8 ? kiv_rd64(b) : kiv_rd32(b);
}

// A relocated value that may be a code pointer: 64-bit code is 4-aligned; a 32-bit value
// with low bits 2 is neither an ARM nor a Thumb entry.
static int add_relptr(Parser *p, uint64_t value)
{
    if (p->is32 ? (value & 3) == 2 : (value & 3) != 0)
        return 0;
    // Clearing bit 0 lets a Thumb pointer be tested by its real address, while the value pushed
    // keeps the bit. In a 32-bit module 0x1001 is tested as 0x1000 and stored as 0x1001.
    if (!in_text(p->m, value & ~1ull))
        return 0;
    return push(p, &p->m->relptrs, &p->m->relptr_count, &p->relptr_cap, value);
}

static int relocate_at(Parser *p, uint64_t loc)
{
    // The range check uses the module size, not the image size, because a target may lie in bss;
    // target_word then copes with bytes that the image lacks.
    unsigned w = p->is32 ? 4 : 8;
    if (!kiv_fits(loc, w, p->m->size))
        return fail(p, "ELF: relocation target exceeds module");
    return add_relptr(p, target_word(p->m, loc, w));
}

// RELR packs relative relocations into words. An even word is the offset of one target; an odd
// word is a bitmap over the words that follow. For 64-bit, 0x1000 then 0xB relocates 0x1000, then
// bits 1 and 3 select 0x1008 and 0x1018, and the next bitmap would start at 0x1200.
int parse_relr(Parser *p, uint64_t table, uint64_t size, uint64_t entsize)
{
    const KivModuleImage *m = p->m;
    unsigned w = p->is32 ? 4 : 8, bits = p->is32 ? 31 : 63;
    // An entry size of 0 means the tag was absent. The size must be a whole number of words, or
    // the last read in the loop would run past the checked range.
    if ((entsize != 0 && entsize != w) || size % w)
        return fail(p, "ELF: invalid RELR entry size");
    if (!kiv_fits(table, size, m->image_size))
        return fail(p, "ELF: RELR table exceeds image");
    // The first word covered by the next bitmap. It starts at 0, so a table that opens with a
    // bitmap describes words from the start of the module.
    uint64_t next = 0;
    for (uint64_t at = table; at < table + size; at += w) {
        uint64_t word = w == 8 ? kiv_rd64(m->image + at) : kiv_rd32(m->image + at);
        if (!(word & 1)) {
            if (relocate_at(p, word))
                return -1;
            next = word + w;
            continue;
        }
        // Bounding next before the bit loop keeps the target sums below from starting beyond the
        // module; relocate_at still checks each selected word.
        if (next > m->size)
            return fail(p, "ELF: relocation target exceeds module");
        for (unsigned k = 1; k <= bits; k++)
            if ((word >> k) & 1)
                if (relocate_at(p, next + (uint64_t)(k - 1) * w))
                    return -1;
        // A bitmap covers its full span even where bits are clear: 63 words or 504 bytes for
        // 64-bit, 31 words or 124 bytes for 32-bit.
        next += (uint64_t)bits * w;
    }
    return 0;
}

// Sorts named symbols into imports and definitions, and seeds the function list from defined
// functions. Lists are left in table order, possibly with duplicates, until finish runs. Without
// both a symbol and a string table there is nothing to read, which is no error.
static int parse_symbols(Parser *p, const Dyn &d)
{
    KivModuleImage *m = p->m;
    uint64_t count = 0;
    bool counted = false;
    if (d.has[DT_HASH]) {
        uint64_t h = d.val[DT_HASH];
        if (!kiv_fits(h, 8, m->image_size))
            return fail(p, "ELF: hash header exceeds image");
        uint64_t buckets = kiv_rd32(m->image + h), chains = kiv_rd32(m->image + h + 4);
        // Both counts are 32-bit values widened to 64 bits, so this sum cannot wrap.
        if (!kiv_fits(h, 8 + 4 * (buckets + chains), m->image_size))
            return fail(p, "ELF: hash table exceeds image");
        // An ELF hash table has one chain entry per symbol, so the chain count is also the length
        // of the symbol table.
        count = chains;
        counted = true;
    }
    if (!d.has[DT_SYMTAB] || !d.has[DT_STRTAB])
        return 0;
    uint64_t symtab = d.val[DT_SYMTAB], strtab = d.val[DT_STRTAB];
    uint64_t minent = p->is32 ? 16 : 24;
    uint64_t ent = d.has[DT_SYMENT] ? d.val[DT_SYMENT] : minent;
    if (ent < minent)
        return fail(p, "ELF: invalid symbol entry size");
    // With no hash table the count is inferred from the string table lying after the symbols:
    // symtab 0x300 and strtab 0x600 with 24-byte entries give 32. If the string table comes first,
    // no symbols are read.
    if (!counted)
        count = strtab > symtab ? (strtab - symtab) / ent : 0;
    uint64_t bytes;
    // Both count and ent come from the image and ent has no upper limit, so the product is checked
    // for overflow before it is used as a range.
    if (__builtin_mul_overflow(count, ent, &bytes) || !kiv_fits(symtab, bytes, m->image_size))
        return fail(p, "ELF: symbol table exceeds image");
    // Without a stated size the string table is taken to run to the end of the image. A strtab
    // beyond the image gives size 0 here and is then refused by the range check.
    uint64_t strsz =
        d.has[DT_STRSZ] ? d.val[DT_STRSZ] : (strtab <= m->image_size ? m->image_size - strtab : 0);
    if (!kiv_fits(strtab, strsz, m->image_size))
        return fail(p, "ELF: string table exceeds image");
    const char *strings = (const char *)m->image + strtab;

    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *s = m->image + symtab + i * ent;
        uint32_t name_off = kiv_rd32(s);
        uint8_t info;
        uint16_t shndx;
        uint64_t value, size;
        // The two ELF classes order these fields differently: 32-bit entries put value and size
        // before info, 64-bit entries put them after the section index.
        if (p->is32) {
            value = kiv_rd32(s + 4);
            size = kiv_rd32(s + 8);
            info = s[12];
            shndx = kiv_rd16(s + 14);
        } else {
            info = s[4];
            shndx = kiv_rd16(s + 6);
            value = kiv_rd64(s + 8);
            size = kiv_rd64(s + 16);
        }
        if (name_off == 0)
            continue;
        if (name_off >= strsz)
            return fail(p, "ELF: symbol name exceeds string table");
        const char *name = strings + name_off;
        // The terminator must lie within the string table, which is what makes the strdup calls
        // below stop inside the image.
        const char *nul = (const char *)memchr(name, 0, strsz - name_off);
        if (!nul)
            return fail(p, "ELF: unterminated symbol name");
        if (nul == name)
            continue;
        // Section index 0 marks an undefined symbol, one that another module must supply, so only
        // its name is kept.
        if (shndx == 0) {
            char *copy = strdup(name);
            if (!copy)
                return oom(p);
            // The list owns the copy once push succeeds; on failure it is still ours to free.
            if (push(p, &m->imports, &m->import_count, &p->import_cap, copy)) {
                free(copy);
                return -1;
            }
            continue;
        }
        uint32_t type = info & 0xF;
        // Types 0 to 2 are untyped, object and function symbols. Higher ones, such as section and
        // file symbols, are dropped, as are definitions at offset 0.
        if (value == 0 || type > 2)
            continue;
        KivSymbol sym{value, size, strdup(name), type};
        if (!sym.name)
            return oom(p);
        if (push(p, &m->symbols, &m->symbol_count, &p->symbol_cap, sym)) {
            free(sym.name);
            return -1;
        }
        // A Thumb entry keeps bit 0; value & 3 == 2 is no code address in either state.
        bool seed = p->is32 ? (value & 3) != 2 : (value & 3) == 0;
        // Only function symbols become seeds, and the value is stored with its Thumb bit, as
        // add_relptr does for pointers.
        if (type == 2 && seed && in_text(m, value & ~1ull))
            if (push(p, &m->functions, &m->function_count, &p->function_cap, value))
                return -1;
    }
    return 0;
}

// Handles both table forms. RELA entries carry their addend; REL entries leave it in the word
// being relocated, so it is fetched from the image. An absent size tag makes the table empty, and
// an absent entry size takes the standard one.
static int parse_relocs(Parser *p, uint64_t table, bool has_size, uint64_t size, bool has_ent,
                        uint64_t ent, bool rela)
{
    const KivModuleImage *m = p->m;
    uint64_t want = rela ? (p->is32 ? 12 : 24) : (p->is32 ? 8 : 16);
    if (!has_ent)
        ent = want;
    if (!has_size)
        size = 0;
    // Requiring the exact entry size first also rules out 0, so the remainder cannot divide by
    // zero.
    if (ent != want || size % ent)
        return fail(p, rela ? "ELF: invalid RELA entry size" : "ELF: invalid REL entry size");
    if (!kiv_fits(table, size, m->image_size))
        return fail(p, "ELF: relocation table exceeds image");
    unsigned w = p->is32 ? 4 : 8;
    for (uint64_t at = table; at < table + size; at += ent) {
        const uint8_t *r = m->image + at;
        uint64_t off, type;
        int64_t addend = 0;
        if (p->is32) {
            off = kiv_rd32(r);
            type = kiv_rd32(r + 4) & 0xFF;
            if (rela)
                addend = (int32_t)kiv_rd32(r + 8);
        } else {
            off = kiv_rd64(r);
            type = kiv_rd64(r + 8) & 0xFFFFFFFF;
            if (rela)
                addend = (int64_t)kiv_rd64(r + 16);
        }
        // This precedes the type filter, so an out-of-range target fails the module even for a
        // relocation type that is otherwise skipped.
        if (!kiv_fits(off, w, m->size))
            return fail(p, "ELF: relocation target exceeds module");
        if (type != (p->is32 ? R_ARM_RELATIVE : R_AARCH64_RELATIVE))
            continue;
        uint64_t value = rela ? (uint64_t)addend : target_word(m, off, w);
        // A 32-bit addend was sign-extended on reading; masking brings it back to the address
        // width, so -16 becomes 0xFFFFFFF0 rather than a 64-bit value.
        if (p->is32)
            value &= 0xFFFFFFFF;
        if (add_relptr(p, value))
            return -1;
    }
    return 0;
}

// Collects the whole table before acting on it, because tags may come in any order and a table's
// address, size and entry size are separate entries. Any failure in the symbols or relocations is
// returned and, unlike an unwind error, fails the module.
int parse_dynamic(Parser *p, uint64_t off)
{
    const KivModuleImage *m = p->m;
    unsigned e = p->is32 ? 8 : 16;
    Dyn d;
    memset(&d, 0, sizeof d);
    for (uint64_t at = off;; at += e) {
        // Checking every entry also ends the loop when DT_NULL is missing, as the offset grows
        // until it leaves the image.
        if (!kiv_fits(at, e, m->image_size))
            return fail(p, "MOD0: unterminated dynamic table");
        uint64_t tag = p->is32 ? kiv_rd32(m->image + at) : kiv_rd64(m->image + at);
        uint64_t val = p->is32 ? kiv_rd32(m->image + at + 4) : kiv_rd64(m->image + at + 8);
        if (tag == DT_NULL)
            break;
        // The first occurrence of a tag wins; later duplicates are ignored.
        if (tag < DT_MAX_RECORDED && !d.has[tag]) {
            d.has[tag] = true;
            d.val[tag] = val;
        }
    }
    if (parse_symbols(p, d))
        return -1;
    if (d.has[DT_RELA] && parse_relocs(p, d.val[DT_RELA], d.has[DT_RELASZ], d.val[DT_RELASZ],
                                       d.has[DT_RELAENT], d.val[DT_RELAENT], true))
        return -1;
    if (d.has[DT_REL] && parse_relocs(p, d.val[DT_REL], d.has[DT_RELSZ], d.val[DT_RELSZ],
                                      d.has[DT_RELENT], d.val[DT_RELENT], false))
        return -1;
    if (d.has[DT_RELR] && parse_relr(p, d.val[DT_RELR], d.has[DT_RELRSZ] ? d.val[DT_RELRSZ] : 0,
                                     d.has[DT_RELRENT] ? d.val[DT_RELRENT] : 0))
        return -1;
    return 0;
}

// Reads a LEB128 number, seven bits per byte with the lowest group first, and leaves the cursor
// after it. Only limit is checked, so the caller must pass one that lies inside the image. The
// bytes E5 8E 26 give 624485 unsigned; the single byte 7F gives -1 signed.
int read_leb(Parser *p, uint64_t *cursor, uint64_t limit, int is_signed, uint64_t *result)
{
    const uint8_t *img = p->m->image;
    uint64_t v = 0;
    for (unsigned i = 0; i < 10; i++) {
        if (*cursor >= limit)
            return fail(p, "unwind: truncated LEB128");
        uint8_t b = img[(*cursor)++];
        if (i == 9) {
            // Only bit 63 is left for the tenth group.
            bool over =
                is_signed ? !(b == 0x00 || b == 0x7F || b == 0x80 || b == 0xFF) : (b & 0x7E) != 0;
            if (over)
                return fail(p, "unwind: LEB128 overflow");
            if (b & 0x80)
                return fail(p, "unwind: unterminated LEB128");
        }
        v |= (uint64_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            // Bit 6 of the last byte is the sign and is copied into all higher bits. At the tenth
            // byte the shift would be 70, which is undefined for a 64-bit value, and no bits are
            // left to fill.
            unsigned shift = 7 * (i + 1);
            if (is_signed && (b & 0x40) && shift < 64)
                v |= ~0ull << shift;
            *result = v;
            return 0;
        }
    }
    return fail(p, "unwind: unterminated LEB128"); // not reached: the tenth byte decides
}

// Decodes one DWARF exception-header pointer: the low four bits of enc give the format, bits 4 to
// 6 the base to add, and bit 7 an indirection followed only when deref is set. Absolute pointers
// are taken as 8 bytes wide, which fits 64-bit modules only. As in read_leb, limit must lie inside
// the image.
int read_encoded(Parser *p, uint64_t *cursor, uint64_t limit, uint8_t enc, uint64_t data_base,
                 int deref, uint64_t *result)
{
    const KivModuleImage *m = p->m;
    *result = 0;
    // An omitted pointer takes no bytes: the result is 0 and the cursor stays. Callers for whom 0
    // would be misleading must test for 0xFF themselves.
    if (enc == 0xFF)
        return 0;
    unsigned fmt = enc & 0x0F, app = (enc >> 4) & 7;
    unsigned width;
    switch (fmt) {
    case 0:
    case 4:
    case 12: width = 8; break;
    case 1:
    case 9: width = 0; break;
    case 2:
    case 10: width = 2; break;
    case 3:
    case 11: width = 4; break;
    default: return fail(p, "unwind: unsupported pointer encoding");
    }
    if (app == 4 || app == 6 || app == 7)
        return fail(p, "unwind: unsupported pointer application");
    if (app == 5) {
        if (fmt != 0)
            return fail(p, "unwind: invalid aligned encoding");
        // Rounding up to a multiple of 8 must not wrap; 13 becomes 16. The result may pass limit,
        // which the width check below catches.
        if (*cursor > UINT64_MAX - 7)
            return fail(p, "unwind: encoded pointer exceeds record");
        *cursor = (*cursor + 7) & ~7ull;
    }
    uint64_t pos = *cursor, v;
    if (width == 0) {
        if (read_leb(p, cursor, limit, fmt == 9, &v))
            return -1;
    } else {
        if (pos > limit || limit - pos < width)
            return fail(p, "unwind: encoded pointer exceeds record");
        const uint8_t *b = m->image + pos;
        if (width == 8)
            v = kiv_rd64(b);
        else if (width == 4)
            v = fmt == 11 ? (uint64_t)(int64_t)(int32_t)kiv_rd32(b) : kiv_rd32(b);
        else
            v = fmt == 10 ? (uint64_t)(int64_t)(int16_t)kiv_rd16(b) : kiv_rd16(b);
        *cursor = pos + width;
    }
    // A relative pointer counts from the position of its own field, not the record start. Signed
    // values work through wrapping addition: a field at 0x2004 holding -16 as four bytes gives
    // 0x1FF4.
    if (app == 1)
        v += pos;
    else if (app == 2)
        v += m->text_off;
    else if (app == 3)
        v += data_base;
    if ((enc & 0x80) && deref) {
        if (!kiv_fits(v, 8, m->image_size))
            return fail(p, "unwind: indirect pointer exceeds image");
        v = kiv_rd64(m->image + v);
    }
    *result = v;
    return 0;
}

// Parses the CIE at c and gives the pointer encoding of its FDEs.
static int parse_cie(Parser *p, uint64_t c, uint8_t *fde_enc)
{
    const KivModuleImage *m = p->m;
    const uint8_t *img = m->image;
    // Nine bytes cover the length, the identifier and the version, the fixed part read before the
    // record's own end is known.
    if (!kiv_fits(c, 9, m->image_size))
        return fail(p, "unwind: CIE header exceeds image");
    uint64_t len = kiv_rd32(img + c);
    // The length excludes its own four bytes and must hold at least the identifier and version.
    // 0xFFFFFFFF announces the 64-bit record form, which is refused.
    if (len < 5 || len == 0xFFFFFFFF || !kiv_fits(c, 4 + len, m->image_size))
        return fail(p, "unwind: invalid CIE length");
    uint64_t end = c + 4 + len;
    if (kiv_rd32(img + c + 4) != 0)
        return fail(p, "unwind: invalid CIE identifier");
    uint8_t version = img[c + 8];
    if (version != 1 && version != 3 && version != 4)
        return fail(p, "unwind: unsupported CIE version");
    uint64_t aug = c + 9;
    const uint8_t *nul = (const uint8_t *)memchr(img + aug, 0, end - aug);
    if (!nul)
        return fail(p, "unwind: unterminated CIE augmentation");
    const char *augs = (const char *)img + aug;
    uint64_t cur = (uint64_t)(nul - img) + 1;
    if (version == 4) {
        if (end - cur < 2 || img[cur] != 8 || img[cur + 1] != 0)
            return fail(p, "unwind: unsupported CIE address or segment size");
        cur += 2;
    }
    // This old augmentation puts an 8-byte pointer before the alignment factors, so it must be
    // stepped over first.
    if (strcmp(augs, "eh") == 0) {
        if (end - cur < 8)
            return fail(p, "unwind: truncated legacy CIE pointer");
        cur += 8;
    }
    uint64_t skip;
    // The code and data alignment factors are decoded only to find where the next field starts.
    if (read_leb(p, &cur, end, 0, &skip) || read_leb(p, &cur, end, 1, &skip))
        return -1;
    // Version 1 stores the return register as a single byte; the later versions use LEB128.
    if (version == 1) {
        if (cur >= end)
            return fail(p, "unwind: missing return register");
        cur++;
    } else if (read_leb(p, &cur, end, 0, &skip)) {
        return -1;
    }
    *fde_enc = 0;
    // Without a leading z there is no augmentation length, so letters of unknown meaning cannot be
    // handled. The default encoding 0, a plain 8-byte pointer, then stands.
    if (augs[0] != 'z') {
        if (augs[0] && strcmp(augs, "eh") != 0)
            return fail(p, "unwind: unsupported CIE augmentation");
        return 0;
    }
    uint64_t alen;
    if (read_leb(p, &cur, end, 0, &alen))
        return -1;
    if (alen > end - cur)
        return fail(p, "unwind: CIE augmentation exceeds record");
    uint64_t aend = cur + alen;
    // Augmentation data follows the order of the letters, so each one must consume its bytes for R
    // to find the right one. An unknown letter is an error because the size of its data is
    // unknown.
    for (const char *a = augs + 1; *a; a++) {
        switch (*a) {
        case 'L':
            if (cur >= aend)
                return fail(p, "unwind: missing LSDA encoding");
            cur++;
            break;
        case 'P': {
            if (cur >= aend)
                return fail(p, "unwind: missing personality encoding");
            uint8_t penc = img[cur++];
            uint64_t personality;
            // The personality pointer is decoded only to advance the cursor, so its indirection is
            // not followed.
            if (read_encoded(p, &cur, aend, penc, 0, 0, &personality))
                return -1;
            break;
        }
        case 'R':
            if (cur >= aend)
                return fail(p, "unwind: missing FDE encoding");
            *fde_enc = img[cur++];
            break;
        case 'S': break;
        default: return fail(p, "unwind: unsupported CIE augmentation");
        }
    }
    return 0;
}

// Folding high bits into the low ones matters because only the low bits survive the mask; cap must
// be a power of two.
static uint64_t cie_slot(uint64_t key, size_t cap)
{
    key *= 0x9E3779B97F4A7C15ull;
    return (key ^ (key >> 29)) & (cap - 1);
}

// Looks up the CIE at c and parses it on a miss, storing the result only on success. Collisions go
// to the next slot, and an empty slot ends the search.
static int cie_encoding(Parser *p, CieCache *cache, uint64_t c, uint8_t *enc)
{
    if (cache->cap) {
        for (uint64_t i = cie_slot(c, cache->cap);; i = (i + 1) & (cache->cap - 1)) {
            if (cache->keys[i] == UINT64_MAX)
                break;
            if (cache->keys[i] == c) {
                *enc = cache->vals[i];
                return 0;
            }
        }
    }
    if (parse_cie(p, c, enc))
        return -1;
    // Keeping the table at most half full guarantees an empty slot, without which the probe loops
    // would not end. It grows from 16 to 32 when the ninth CIE arrives.
    if ((cache->count + 1) * 2 > cache->cap) {
        size_t ncap = cache->cap ? cache->cap * 2 : 16;
        uint64_t *keys = (uint64_t *)malloc(ncap * sizeof *keys);
        uint8_t *vals = (uint8_t *)malloc(ncap);
        if (!keys || !vals) {
            free(keys);
            free(vals);
            return oom(p);
        }
        memset(keys, 0xFF, ncap * sizeof *keys); // UINT64_MAX: empty; no CIE can lie there
        for (size_t i = 0; i < cache->cap; i++) {
            if (cache->keys[i] == UINT64_MAX)
                continue;
            // The slot depends on the capacity, so entries must be placed afresh rather than
            // copied across.
            uint64_t s = cie_slot(cache->keys[i], ncap);
            while (keys[s] != UINT64_MAX)
                s = (s + 1) & (ncap - 1);
            keys[s] = cache->keys[i];
            vals[s] = cache->vals[i];
        }
        free(cache->keys);
        free(cache->vals);
        cache->keys = keys;
        cache->vals = vals;
        cache->cap = ncap;
    }
    // The slot is computed after any growth, and since the lookup missed, only an empty slot is
    // sought.
    uint64_t s = cie_slot(c, cache->cap);
    while (cache->keys[s] != UINT64_MAX)
        s = (s + 1) & (cache->cap - 1);
    cache->keys[s] = c;
    cache->vals[s] = *enc;
    cache->count++;
    return 0;
}

// Walks the search table of the .eh_frame_hdr and records the start and length of each FDE it
// names. A missing or empty index, or an unknown header version, is success with no records. FDEs
// pushed before an error stay in the list.
int parse_eh_records(Parser *p)
{
    KivModuleImage *m = p->m;
    const uint8_t *img = m->image;
    uint64_t start = m->mod0.ehf_start, end = m->mod0.ehf_end;
    if (start == 0 || start == end)
        return 0;
    if (end < start || end - start < 4 || !kiv_fits(start, end - start, m->image_size))
        return fail(p, "unwind: invalid .eh_frame_hdr range");
    if (img[start] != 1)
        return 0;
    uint8_t ptr_enc = img[start + 1], count_enc = img[start + 2], table_enc = img[start + 3];
    uint64_t cur = start + 4, frame, count;
    // The frame pointer is not used further, but reading it moves the cursor to the count.
    if (read_encoded(p, &cur, end, ptr_enc, start, 1, &frame))
        return -1;
    if (read_encoded(p, &cur, end, count_enc, start, 0, &count))
        return -1;
    if (count == 0)
        return 0;
    // Each entry takes at least two bytes, which bounds the count by the header.
    if (table_enc == 0xFF || cur > end || count > (end - cur) / 2)
        return fail(p, "unwind: table count exceeds header");
    CieCache cache;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t initial, fde;
        // The table's own start address is read only to reach the FDE offset after it; the
        // recorded start comes from the FDE itself.
        if (read_encoded(p, &cur, end, table_enc, start, 1, &initial))
            return -1;
        if (read_encoded(p, &cur, end, table_enc, start, 1, &fde))
            return -1;
        if (!kiv_fits(fde, 4, m->image_size))
            return fail(p, "unwind: FDE length exceeds image");
        uint64_t len = kiv_rd32(img + fde);
        // Length 0 is a terminator and 0xFFFFFFFF the 64-bit form; both entries are passed over
        // without an error.
        if (len == 0 || len == 0xFFFFFFFF)
            continue;
        if (len < 4 || !kiv_fits(fde, 4 + len, m->image_size))
            return fail(p, "unwind: FDE exceeds image");
        uint64_t cie_ptr = kiv_rd32(img + fde + 4);
        // The CIE reference is a distance back from its own field at fde + 4. For an FDE at 0x500
        // with the value 0x104, the CIE is at 0x504 - 0x104 = 0x400.
        if (cie_ptr > fde + 4)
            return fail(p, "unwind: CIE reference underflow");
        uint8_t enc;
        if (cie_encoding(p, &cache, fde + 4 - cie_ptr, &enc))
            return -1;
        // read_encoded would accept this value and give 0, producing a false function start at
        // offset 0.
        if (enc == 0xFF)
            return fail(p, "unwind: omitted FDE start");
        uint64_t fcur = fde + 8, fend = fde + 4 + len, pc, range;
        if (read_encoded(p, &fcur, fend, enc, 0, 1, &pc))
            return -1;
        // The range is a length, so it keeps the number format of the start but drops the base and
        // the indirection.
        if (read_encoded(p, &fcur, fend, enc & 0x0F, 0, 0, &range))
            return -1;
        if (push(p, &m->fde, &m->fde_count, &p->fde_cap, KivFde{pc, range}))
            return -1;
    }
    return 0;
}

// Sorting comes first because std::unique removes only neighbouring duplicates. Storage is not
// shrunk; only the count changes.
void unique_offsets(uint64_t *list, size_t *count)
{
    if (!*count)
        return;
    std::sort(list, list + *count);
    *count = (size_t)(std::unique(list, list + *count) - list);
}

// Stable merge sort by value, bottom-up through one scratch array.
static bool sort_symbols(KivSymbol *list, size_t n)
{
    // The caller must pass n above 0. Entries are copied whole with their name pointers, so
    // ownership moves with them and the scratch array is freed without touching names.
    KivSymbol *tmp = (KivSymbol *)malloc(n * sizeof *tmp);
    if (!tmp)
        return false;
    KivSymbol *from = list, *to = tmp;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = lo + width < n ? lo + width : n,
                   hi = lo + 2 * width < n ? lo + 2 * width : n;
            size_t a = lo, b = mid, o = lo;
            // The right run wins only when strictly smaller, so equal values keep their order;
            // finish_symbols relies on this to choose the survivor.
            while (a < mid && b < hi)
                to[o++] = from[b].value < from[a].value ? from[b++] : from[a++];
            while (a < mid)
                to[o++] = from[a++];
            while (b < hi)
                to[o++] = from[b++];
        }
        KivSymbol *t = from;
        from = to;
        to = t;
    }
    // The two arrays swap roles after each pass, so an odd number of passes leaves the result in
    // the scratch array: one pass for n = 2, but two for n = 3.
    if (from != list)
        memcpy(list, from, n * sizeof *list);
    free(tmp);
    return true;
}

// Sorts the symbols and compacts them in place to one per value. It returns nothing, so exhausted
// memory is reported through the oom flag that finish reads.
void finish_symbols(Parser *p)
{
    KivModuleImage *m = p->m;
    if (!m->symbol_count)
        return;
    if (!sort_symbols(m->symbols, m->symbol_count)) {
        oom(p);
        return;
    }
    // Of symbols sharing a value the last in that order stays.
    size_t out = 0;
    for (size_t i = 0; i < m->symbol_count; i++) {
        if (i + 1 < m->symbol_count && m->symbols[i + 1].value == m->symbols[i].value) {
            // The dropped entry's name is released here, since later writes may overwrite the only
            // pointer to it.
            free(m->symbols[i].name);
            continue;
        }
        m->symbols[out++] = m->symbols[i];
    }
    m->symbol_count = out;
}

// Sorts and dedups the seed lists and finishes the symbols; -1 only when memory ran out.
static int finish(Parser *p)
{
    unique_offsets(p->m->functions, &p->m->function_count);
    unique_offsets(p->m->relptrs, &p->m->relptr_count);
    finish_symbols(p);
    return p->oom ? -1 : 0;
}

// Resolves one MOD0-relative offset; false when it would point before the image.
static bool mod0_rel(uint64_t base, int32_t rel, uint64_t *out)
{
    // Negating in 64 bits keeps the lowest 32-bit value from overflowing. With base 0x100, -0x80
    // gives 0x80, while -0x101 is refused.
    if (rel < 0 && (uint64_t) - (int64_t)rel > base)
        return false;
    *out = base + (int64_t)rel;
    return true;
}

// The word at offset 4 locates the MOD0 header. An image without that magic succeeds with nothing
// collected, but once the magic is found, a bad header or dynamic table is an error.
int parse_module(Parser *p)
{
    KivModuleImage *m = p->m;
    if (m->image_size < 8)
        return fail(p, "module: image is shorter than startup header");
    uint64_t off = kiv_rd32(m->image + 4);
    if (!kiv_fits(off, 4, m->image_size) || memcmp(m->image + off, "MOD0", 4) != 0)
        return 0;
    if (!kiv_fits(off, KIV_MOD0_HEADER_SIZE, m->image_size))
        return fail(p, "MOD0: truncated header");
    m->has_mod0 = 1;
    m->mod0.off = off;
    const uint8_t *h = m->image + off;
    // The order must match the header, whose five signed words follow the magic and count from the
    // header itself, not from the image start.
    uint64_t *fields[5] = {&m->mod0.dynamic, &m->mod0.bss_start, &m->mod0.bss_end,
                           &m->mod0.ehf_start, &m->mod0.ehf_end};
    for (int i = 0; i < 5; i++)
        if (!mod0_rel(off, (int32_t)kiv_rd32(h + 4 + 4 * i), fields[i]))
            return fail(p, i == 2 ? "MOD0: BSS range exceeds module"
                                  : "MOD0: relative pointer precedes image");
    if (m->mod0.bss_start > m->mod0.bss_end || m->mod0.bss_end > m->size)
        return fail(p, "MOD0: BSS range exceeds module");
    if (!kiv_fits(m->mod0.dynamic, 16, m->image_size))
        return fail(p, "MOD0: dynamic table exceeds image");
    if (parse_dynamic(p, m->mod0.dynamic))
        return -1;
    // The parser's error buffer is pointed at a local one for this call, so an unwind failure
    // cannot write into the caller's message. It is restored before the result is examined, so an
    // out-of-memory report still reaches the caller.
    if (!p->is32) {
        char msg[192] = "";
        char *error = p->error;
        size_t error_size = p->error_size;
        p->error = msg;
        p->error_size = sizeof msg;
        int rc = parse_eh_records(p);
        p->error = error;
        p->error_size = error_size;
        if (rc) {
            if (p->oom)
                return oom(p);
            m->eh_error = strdup(msg);
            if (!m->eh_error)
                return oom(p);
        }
        // Runs even after an unwind error, so FDEs read before it still seed functions. Duplicates
        // of symbol seeds are expected and removed by finish.
        for (size_t i = 0; i < m->fde_count; i++) {
            uint64_t s = m->fde[i].start;
            if ((s & 3) == 0 && in_text(m, s))
                if (push(p, &m->functions, &m->function_count, &p->function_cap, s))
                    return -1;
        }
    }
    return finish(p);
}
