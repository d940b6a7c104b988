// What a module says about itself. The test program, linked as a position-independent
// executable, is read through the NSO and NRO loaders and compared with what
// llvm-readelf reports for the same file; crafted images then walk each check of the MOD0,
// dynamic-table, relocation and unwind readers.
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "nx/loader/dynamic.h"
#include "nx/loader/fixture.h"
#include "nx/loader/program.h"

namespace {

// ---- llvm-readelf as the oracle ------------------------------------------------------

struct Oracle {
    struct Sym {
        uint64_t value, size;
        std::string type, ndx, name;
    };
    std::vector<Sym> syms;                           // .dynsym in table order
    std::vector<uint64_t> relative_addends;          // R_AARCH64_RELATIVE addends (RELA)
    std::vector<uint64_t> relative_locations;        // R_ARM_RELATIVE targets (REL)
    std::vector<uint64_t> relr_locations;            // every location a RELR table relocates
    std::vector<std::pair<uint64_t, uint64_t>> fdes; // initial location, address range
    bool has_rela_dyn = false, has_rel_dyn = false, has_relr = false;
};

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;)
        w.push_back(t);
    return w;
}

// An address column: 16 hex digits in a 64-bit report, 8 in a 32-bit one.
bool is_addr(const std::string &t)
{
    return (t.size() == 16 || t.size() == 8) &&
           t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

uint64_t hex(const std::string &t)
{
    return std::stoull(t.rfind("0x", 0) == 0 ? t.substr(2) : t, nullptr, 16);
}

// Reads the report line by line: the section headings say what the rows below are.
Oracle read_oracle(const std::string &elf, bool unwind = true)
{
    std::string out;
    std::vector<std::string> args = {TROQ_LLVM_READELF, "--dyn-syms", "--relocs", elf};
    if (unwind)
        args.push_back("--unwind");
    EXPECT_EQ(fx::run(args, &out), 0) << out;
    Oracle o;
    std::istringstream in(out);
    std::string line, section;
    bool in_fde = false;
    uint64_t fde_loc = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> w = words(line);
        if (w.empty())
            continue;
        if (line.rfind("Relocation section '", 0) == 0) {
            section = line.substr(20, line.find('\'', 20) - 20);
            if (section == ".relr.dyn")
                o.has_relr = true;
            if (section == ".rela.dyn")
                o.has_rela_dyn = true;
            if (section == ".rel.dyn")
                o.has_rel_dyn = true;
            continue;
        }
        if (line.rfind("Symbol table '.dynsym'", 0) == 0) {
            section = ".dynsym";
            continue;
        }
        if (line.rfind("EHFrameHeader", 0) == 0)
            section = "unwind";
        if (section == ".relr.dyn") {
            // "0000:  ENTRY ADDRESS  symbol" for each table word, "ADDRESS  symbol" for the
            // further locations of a bitmap.
            if (w.size() >= 3 && w[0].size() == 5 && w[0].back() == ':' && is_addr(w[2]))
                o.relr_locations.push_back(hex(w[2]));
            else if (is_addr(w[0]))
                o.relr_locations.push_back(hex(w[0]));
        } else if (section.rfind(".rel", 0) == 0) {
            if (w.size() >= 3 && is_addr(w[0]) && is_addr(w[1]) && w[2] == "R_AARCH64_RELATIVE")
                o.relative_addends.push_back(hex(w.back()));
            if (w.size() >= 3 && is_addr(w[0]) && is_addr(w[1]) && w[2] == "R_ARM_RELATIVE")
                o.relative_locations.push_back(hex(w[0]));
        } else if (section == ".dynsym") {
            // Num: Value Size Type Bind Vis Ndx [Name]
            if (w.size() >= 7 && w[0].back() == ':' && is_addr(w[1]))
                o.syms.push_back(
                    {hex(w[1]), std::stoull(w[2]), w[3], w[6], w.size() > 7 ? w[7] : ""});
        } else if (section == "unwind") {
            if (line.find("] FDE length=") != std::string::npos)
                in_fde = true;
            if (in_fde && w[0] == "initial_location:")
                fde_loc = hex(w[1]);
            if (in_fde && w[0] == "address_range:") {
                o.fdes.push_back({fde_loc, hex(w[1])});
                in_fde = false;
            }
        }
    }
    return o;
}

uint64_t word_at(const KivModuleImage &m, uint64_t off, bool is32)
{
    uint64_t v = 0;
    unsigned w = is32 ? 4 : 8;
    if (off + w <= m.image_size)
        memcpy(&v, m.image + off, w);
    return v;
}

// A code address: 4-aligned in 64-bit code; ARM (4-aligned) or Thumb (odd) in 32-bit code.
bool text_ptr(const KivModuleImage &m, uint64_t v, bool is32)
{
    if (is32 ? (v & 3) == 2 : (v & 3) != 0)
        return false;
    v &= ~1ull;
    return v >= m.text_off && v < (uint64_t)m.text_off + m.text_size;
}

// Everything the reader should have gathered, worked out from the oracle's report and the
// image words it names.
void expect_matches_oracle(const KivModuleImage &m, const Oracle &o, bool is32)
{
    ASSERT_EQ(m.has_mod0, 1);
    EXPECT_EQ(m.eh_error, nullptr) << m.eh_error;

    std::map<uint64_t, const Oracle::Sym *> by_value; // the last of a value wins
    std::vector<std::string> imports;
    std::set<uint64_t> functions, relptrs;
    for (const Oracle::Sym &s : o.syms) {
        if (s.name.empty())
            continue;
        if (s.ndx == "UND") {
            imports.push_back(s.name);
            continue;
        }
        if (s.value == 0)
            continue;
        by_value[s.value] = &s;
        if (s.type == "FUNC" && text_ptr(m, s.value, is32))
            functions.insert(s.value);
    }
    ASSERT_EQ(m.symbol_count, by_value.size());
    size_t i = 0;
    for (auto &[value, s] : by_value) {
        SCOPED_TRACE(s->name);
        EXPECT_EQ(m.symbols[i].value, value);
        EXPECT_EQ(m.symbols[i].size, s->size);
        EXPECT_STREQ(m.symbols[i].name, s->name.c_str());
        EXPECT_EQ(m.symbols[i].type, s->type == "FUNC" ? 2u : s->type == "OBJECT" ? 1u : 0u);
        i++;
    }
    ASSERT_EQ(m.import_count, imports.size());
    for (size_t k = 0; k < imports.size(); k++)
        EXPECT_STREQ(m.imports[k], imports[k].c_str());

    for (uint64_t a : o.relative_addends)
        if (text_ptr(m, a, is32))
            relptrs.insert(a);
    std::vector<uint64_t> stored = o.relr_locations;
    stored.insert(stored.end(), o.relative_locations.begin(), o.relative_locations.end());
    for (uint64_t loc : stored)
        if (text_ptr(m, word_at(m, loc, is32), is32))
            relptrs.insert(word_at(m, loc, is32));
    EXPECT_EQ(std::vector<uint64_t>(m.relptrs, m.relptrs + m.relptr_count),
              std::vector<uint64_t>(relptrs.begin(), relptrs.end()));

    ASSERT_EQ(m.fde_count, o.fdes.size());
    for (size_t k = 0; k < o.fdes.size(); k++) {
        EXPECT_EQ(m.fde[k].start, o.fdes[k].first) << k;
        EXPECT_EQ(m.fde[k].size, o.fdes[k].second) << k;
        if (text_ptr(m, o.fdes[k].first, is32))
            functions.insert(o.fdes[k].first);
    }
    EXPECT_EQ(std::vector<uint64_t>(m.functions, m.functions + m.function_count),
              std::vector<uint64_t>(functions.begin(), functions.end()));
}

TEST(DynamicOracle, PieProgramMatchesReadelf)
{
    struct Case {
        const char *name, *variant, *kind;
        bool is32;
    } cases[] = {
        {"nso, sysv hash", "", "nso", false},
        {"nro, sysv hash", "", "nro", false},
        {"nso, gnu hash only (symbol count from the table spacing)", "-gnuhash", "nso", false},
        {"32-bit nso: Thumb functions, REL and 4-byte RELR", "-arm32", "nso", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string elf = fx::elf(c.variant);
        Oracle o = read_oracle(elf, !c.is32);
        // The fixture must exercise each table, or the comparison proves little.
        ASSERT_TRUE(o.has_relr && (c.is32 ? o.has_rel_dyn : o.has_rela_dyn));
        ASSERT_GE(o.relr_locations.size(), 4u);
        ASSERT_GE(o.syms.size(), 10u);
        ASSERT_GE((c.is32 ? o.relative_locations : o.relative_addends).size(), 1u);
        if (!c.is32) {
            ASSERT_GE(o.fdes.size(), 4u);
        }
        std::string file =
            fx::pack(c.kind, elf, fx::path(std::string("oracle") + c.variant + "." + c.kind));
        KivModuleImage m;
        char err[256] = "";
        int rc = std::string(c.kind) == "nro" ? kiv_load_nro(file.c_str(), &m, err, sizeof err)
                 : c.is32 ? kiv_load_nso32(file.c_str(), "main", &m, err, sizeof err)
                          : kiv_load_nso(file.c_str(), "main", &m, err, sizeof err);
        ASSERT_EQ(rc, 0) << err;
        expect_matches_oracle(m, o, c.is32);
        if (c.is32) {
            bool thumb = false;
            for (size_t i = 0; i < m.function_count; i++)
                thumb |= m.functions[i] & 1;
            EXPECT_TRUE(thumb) << "Thumb entries keep bit 0";
        }
        kiv_free_module(&m);
    }
}

// ---- crafted images ------------------------------------------------------------------
//
// Layout of a crafted 64-bit (or 32-bit) image of 0x1000 bytes, module size 0x2000:
// text [0, 0x400), read-only [0x400, 0x800) with MOD0 at 0x400, hash at 0x440, symbols at
// 0x480, strings at 0x600, relocations at 0x700, .eh_frame_hdr at 0x780; data
// [0x800, 0x1000) with pointer words at 0x800, .eh_frame at 0xA00, dynamic at 0xE00.

enum : uint32_t {
    MOD0_AT = 0x400,
    HASH_AT = 0x440,
    SYM_AT = 0x480,
    STR_AT = 0x600,
    REL_AT = 0x700,
    HDR_AT = 0x780,
    WORDS_AT = 0x800,
    EH_AT = 0xA00,
    DYN_AT = 0xE00,
};

struct Img {
    fx::Bytes b = fx::Bytes(0x1000, 0);
    bool is32 = false;
    uint64_t module_size = 0x2000;
    // MOD0 fields as image offsets (made relative when written).
    int64_t dynamic = DYN_AT, bss_start = 0x1000, bss_end = 0x1800, ehf_start = 0, ehf_end = 0;
    std::vector<std::pair<uint64_t, uint64_t>> dyn;
    bool terminate = true, done = false;
    // Offsets of the unwind pieces written by unwind().
    uint64_t cie = 0;
    std::vector<uint64_t> fde;

    void w32(uint64_t off, uint32_t v) { put32(b, off, v); }
    void w64(uint64_t off, uint64_t v) { put64(b, off, v); }
    void word(uint64_t off, uint64_t v) { is32 ? w32(off, (uint32_t)v) : w64(off, v); }
    void tag(uint64_t t, uint64_t v) { dyn.push_back({t, v}); }

    // A symbol record at index i of the table at SYM_AT.
    void sym(unsigned i, uint32_t name, uint8_t type, uint16_t shndx, uint64_t value,
             uint64_t size = 4)
    {
        if (is32) {
            uint64_t at = SYM_AT + 16 * i;
            w32(at, name), w32(at + 4, (uint32_t)value), w32(at + 8, (uint32_t)size);
            b[at + 12] = 0x10 | type, b[at + 13] = 0, b[at + 14] = (uint8_t)shndx,
                   b[at + 15] = shndx >> 8;
        } else {
            uint64_t at = SYM_AT + 24 * i;
            w32(at, name), b[at + 4] = 0x10 | type, b[at + 5] = 0, b[at + 6] = (uint8_t)shndx,
                                  b[at + 7] = shndx >> 8;
            w64(at + 8, value), w64(at + 16, size);
        }
    }
    // The usual symbol set-up: tables at their places, names "a" (1), "b" (3), "c" (5).
    void symbols()
    {
        memcpy(&b[STR_AT], "\0a\0b\0c\0", 7);
        tag(6, SYM_AT), tag(5, STR_AT), tag(10, 7);
    }
    void rela(unsigned i, uint64_t off, uint32_t type, int64_t addend)
    {
        if (is32) {
            uint64_t at = REL_AT + 12 * i;
            w32(at, (uint32_t)off), w32(at + 4, type), w32(at + 8, (uint32_t)addend);
        } else {
            uint64_t at = REL_AT + 24 * i;
            w64(at, off), w64(at + 8, type), w64(at + 16, (uint64_t)addend);
        }
    }
    void rel(unsigned i, uint64_t off, uint32_t type)
    {
        if (is32) {
            w32(REL_AT + 8 * i, (uint32_t)off), w32(REL_AT + 8 * i + 4, type);
        } else {
            w64(REL_AT + 16 * i, off), w64(REL_AT + 16 * i + 8, type);
        }
    }

    // An .eh_frame_hdr at HDR_AT indexing one "zR" CIE (FDE pointers pc-relative sdata4) and
    // one FDE per (start, size), all in .eh_frame at EH_AT.
    void unwind(const std::vector<std::pair<uint64_t, uint64_t>> &ranges)
    {
        cie = EH_AT;
        const uint8_t cie_rec[] = {0x14, 0,    0,  0, 0,    0,    0,    0, 1, 'z', 'R', 0,
                                   1,    0x7C, 30, 1, 0x1B, 0x0C, 0x1F, 0, 0, 0,   0,   0};
        memcpy(&b[cie], cie_rec, sizeof cie_rec);
        uint64_t at = cie + sizeof cie_rec;
        fde.clear();
        for (auto [start, size] : ranges) {
            fde.push_back(at);
            w32(at, 0x14);
            w32(at + 4, (uint32_t)(at + 4 - cie));
            w32(at + 8, (uint32_t)(start - (at + 8)));
            w32(at + 12, (uint32_t)size);
            b[at + 16] = 0; // augmentation data length
            at += 0x18;
        }
        b[HDR_AT] = 1, b[HDR_AT + 1] = 0x1B, b[HDR_AT + 2] = 0x03, b[HDR_AT + 3] = 0x3B;
        w32(HDR_AT + 4, (uint32_t)(EH_AT - (HDR_AT + 4)));
        w32(HDR_AT + 8, (uint32_t)ranges.size());
        for (size_t i = 0; i < ranges.size(); i++) {
            w32(HDR_AT + 12 + 8 * i, (uint32_t)(ranges[i].first - HDR_AT));
            w32(HDR_AT + 16 + 8 * i, (uint32_t)(fde[i] - HDR_AT));
        }
        ehf_start = HDR_AT;
        ehf_end = HDR_AT + 12 + 8 * ranges.size();
    }

    // Writes the start header, MOD0 and the dynamic table; later calls change nothing, so a
    // case may finish early and then damage what was written.
    void finish()
    {
        if (done)
            return;
        done = true;
        w32(4, MOD0_AT);
        memcpy(&b[MOD0_AT], "MOD0", 4);
        int64_t f[5] = {dynamic, bss_start, bss_end, ehf_start, ehf_end};
        for (int i = 0; i < 5; i++)
            w32(MOD0_AT + 4 + 4 * i, (uint32_t)(f[i] - MOD0_AT));
        unsigned e = is32 ? 8 : 16;
        uint64_t at = DYN_AT;
        for (auto [t, v] : dyn) {
            if (at + e > b.size())
                return;
            word(at, t), word(at + e / 2, v);
            at += e;
        }
        if (terminate) {
            if (at + e <= b.size())
                word(at, 0), word(at + e / 2, 0);
        } else {
            for (; at < b.size(); at += e / 2)
                word(at, 0x7FFFFFF0); // tags nobody records, to the end
        }
    }
};

struct Parsed {
    int rc = -1;
    std::string error;
    KivModuleImage m{};
    std::vector<uint64_t> functions() const
    {
        return {m.functions, m.functions + m.function_count};
    }
    std::vector<uint64_t> relptrs() const { return {m.relptrs, m.relptrs + m.relptr_count}; }
    std::string eh() const { return m.eh_error ? m.eh_error : ""; }
    ~Parsed() { kiv_free_module(&m); }
};

// Runs the module reader over a copy of the bytes as they stand (finish() already applied).
void parse_bytes(const fx::Bytes &bytes, bool is32, uint64_t module_size, Parsed *out)
{
    KivModuleImage &m = out->m;
    m.image = (uint8_t *)malloc(bytes.size() ? bytes.size() : 1);
    memcpy(m.image, bytes.data(), bytes.size());
    m.image_size = bytes.size();
    m.text_off = 0, m.text_size = 0x400, m.ro_off = 0x400, m.ro_size = 0x400, m.data_off = 0x800,
    m.data_size = 0x800;
    m.size = module_size;
    char err[256] = "";
    Parser p{};
    p.m = &m;
    p.error = err;
    p.error_size = sizeof err;
    p.is32 = is32;
    out->rc = parse_module(&p);
    out->error = out->rc ? err : "";
}

void parse(Img &img, Parsed *out)
{
    img.finish();
    parse_bytes(img.b, img.is32, img.module_size, out);
}

typedef std::function<void(Img &)> Edit;
typedef std::function<void(const Parsed &)> Check;

struct Case {
    const char *name;
    Edit setup;
    const char *error; // null: the module loads
    Check check = nullptr;
};

void run_cases(const std::vector<Case> &cases, bool is32 = false)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Img img;
        img.is32 = is32;
        c.setup(img);
        Parsed r;
        parse(img, &r);
        if (c.error) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.error, c.error);
        } else {
            ASSERT_EQ(r.rc, 0) << r.error;
            if (c.check)
                c.check(r);
        }
    }
}

TEST(Mod0Header, PresenceAndRanges)
{
    {
        SCOPED_TRACE("short image");
        Parsed r;
        parse_bytes(fx::Bytes(7, 0), false, 0x1000, &r);
        EXPECT_EQ(r.error, "module: image is shorter than startup header");
    }
    run_cases({
        {"no MOD0 magic", [](Img &i) { i.finish(), memcpy(&i.b[MOD0_AT], "MODX", 4); }, nullptr,
         [](const Parsed &r) {
             EXPECT_EQ(r.m.has_mod0, 0);
             EXPECT_EQ(r.m.symbol_count + r.m.function_count + r.m.fde_count, 0u);
         }},
        {"MOD0 offset past image", [](Img &i) { i.finish(), i.w32(4, 0xFFFFFFFE); }, nullptr,
         [](const Parsed &r) { EXPECT_EQ(r.m.has_mod0, 0); }},
        {"truncated header",
         [](Img &i) { i.finish(), i.w32(4, 0x1000 - 8), memcpy(&i.b[0x1000 - 8], "MOD0", 4); },
         "MOD0: truncated header"},
        {"dynamic before image", [](Img &i) { i.dynamic = -4; },
         "MOD0: relative pointer precedes image"},
        {"unwind start before image", [](Img &i) { i.ehf_start = -0x10; },
         "MOD0: relative pointer precedes image"},
        {"bss end before image", [](Img &i) { i.bss_end = -1; }, "MOD0: BSS range exceeds module"},
        {"bss start after end", [](Img &i) { i.bss_start = 0x1900; },
         "MOD0: BSS range exceeds module"},
        {"bss end past module", [](Img &i) { i.bss_end = 0x2001; },
         "MOD0: BSS range exceeds module"},
        {"bss end at module end", [](Img &i) { i.bss_end = 0x2000; }, nullptr,
         [](const Parsed &r) {
             EXPECT_EQ(r.m.mod0.off, MOD0_AT);
             EXPECT_EQ(r.m.mod0.dynamic, DYN_AT);
             EXPECT_EQ(r.m.mod0.bss_end, 0x2000u);
         }},
        {"dynamic in last 15 bytes", [](Img &i) { i.dynamic = 0x1000 - 15; },
         "MOD0: dynamic table exceeds image"},
        {"unterminated dynamic", [](Img &i) { i.terminate = false; },
         "MOD0: unterminated dynamic table"},
    });
    run_cases({{"32-bit entry straddling the end",
                [](Img &i) { i.dynamic = 0x1000 - 16, i.terminate = false; },
                "MOD0: unterminated dynamic table"}},
              true);
}

TEST(DynamicSymbols, TableChecksAndSelection)
{
    std::vector<Case> cases = {
        {"hash header past image", [](Img &i) { i.tag(4, 0xFFC); },
         "ELF: hash header exceeds image"},
        {"hash table past image",
         [](Img &i) { i.tag(4, HASH_AT), i.w32(HASH_AT, 0x400), i.w32(HASH_AT + 4, 0); },
         "ELF: hash table exceeds image"},
        {"hash counts huge",
         [](Img &i) {
             i.tag(4, HASH_AT), i.w32(HASH_AT, 0xFFFFFFFF), i.w32(HASH_AT + 4, 0xFFFFFFFF);
         },
         "ELF: hash table exceeds image"},
        {"entry size 23", [](Img &i) { i.symbols(), i.tag(11, 23); },
         "ELF: invalid symbol entry size"},
        {"hash count past image",
         [](Img &i) {
             i.symbols(), i.tag(4, HASH_AT), i.w32(HASH_AT, 0), i.w32(HASH_AT + 4, 0x100);
         },
         "ELF: symbol table exceeds image"},
        {"string table past image", [](Img &i) { i.tag(6, SYM_AT), i.tag(5, 0x1001); },
         "ELF: string table exceeds image"},
        {"string size past image",
         [](Img &i) { i.tag(6, SYM_AT), i.tag(5, STR_AT), i.tag(10, 0xA01); },
         "ELF: string table exceeds image"},
        {"name past string table", [](Img &i) { i.symbols(), i.sym(1, 7, 2, 1, 0x10); },
         "ELF: symbol name exceeds string table"},
        {"unterminated name",
         [](Img &i) { i.symbols(), i.dyn.back().second = 6, i.sym(1, 5, 2, 1, 0x10); },
         "ELF: unterminated symbol name"},
        {"selection and seeds",
         [](Img &i) {
             i.symbols();
             memcpy(&i.b[STR_AT + 7], "imp\0d\0e\0f\0", 10);
             i.dyn.back().second = 17;
             i.sym(1, 1, 2, 1, 0x20);   // a: function, seed
             i.sym(2, 3, 2, 1, 0x31);   // b: odd function, no seed in 64-bit code
             i.sym(3, 7, 2, 0, 0);      // imp: import
             i.sym(4, 11, 1, 5, 0x800); // d: object
             i.sym(5, 13, 2, 1, 0);     // e: value 0, dropped
             i.sym(6, 15, 3, 1, 0x40);  // f: type 3, dropped
             i.sym(7, 0, 2, 1, 0x44);   // no name
             i.sym(8, 5, 2, 1, 0x500);  // c: function outside text, no seed
             i.sym(9, 6, 2, 1, 0x48);   // empty name
         },
         nullptr,
         [](const Parsed &r) {
             ASSERT_EQ(r.m.symbol_count, 4u);
             EXPECT_STREQ(r.m.symbols[0].name, "a");
             EXPECT_STREQ(r.m.symbols[1].name, "b");
             EXPECT_EQ(r.m.symbols[1].value, 0x31u);
             EXPECT_STREQ(r.m.symbols[2].name, "c");
             EXPECT_STREQ(r.m.symbols[3].name, "d");
             EXPECT_EQ(r.m.symbols[3].type, 1u);
             EXPECT_EQ(r.m.symbols[0].size, 4u);
             ASSERT_EQ(r.m.import_count, 1u);
             EXPECT_STREQ(r.m.imports[0], "imp");
             EXPECT_EQ(r.functions(), std::vector<uint64_t>{0x20});
         }},
        {"count from the hash table",
         [](Img &i) {
             i.symbols(), i.tag(4, HASH_AT), i.w32(HASH_AT, 1), i.w32(HASH_AT + 4, 2);
             i.sym(1, 1, 2, 1, 0x20), i.sym(2, 3, 2, 1, 0x24);
         },
         nullptr, [](const Parsed &r) { EXPECT_EQ(r.m.symbol_count, 1u); }},
        {"first of two symbol-table tags",
         [](Img &i) { i.symbols(), i.tag(6, 0x880), i.sym(1, 1, 2, 1, 0x20); }, nullptr,
         [](const Parsed &r) { EXPECT_EQ(r.m.symbol_count, 1u); }},
        {"string table before symbols: none counted",
         [](Img &i) { i.tag(6, SYM_AT), i.tag(5, 0x100), i.sym(1, 1, 2, 1, 0x20); }, nullptr,
         [](const Parsed &r) { EXPECT_EQ(r.m.symbol_count, 0u); }},
        {"same value: the last stays",
         [](Img &i) {
             i.symbols(), i.sym(1, 1, 1, 1, 0x900), i.sym(2, 5, 2, 1, 0x30),
                 i.sym(3, 3, 0, 1, 0x900);
         },
         nullptr,
         [](const Parsed &r) {
             ASSERT_EQ(r.m.symbol_count, 2u);
             EXPECT_EQ(r.m.symbols[0].value, 0x30u);
             EXPECT_STREQ(r.m.symbols[1].name, "b");
         }},
    };
    run_cases(cases);
    run_cases({{"32-bit entry size 15", [](Img &i) { i.symbols(), i.tag(11, 15); },
                "ELF: invalid symbol entry size"},
               {"32-bit Thumb and ARM seeds",
                [](Img &i) {
                    i.symbols();
                    i.sym(1, 1, 2, 1, 0x21); // Thumb entry, kept odd
                    i.sym(2, 3, 2, 1, 0x40);
                    i.sym(3, 5, 2, 1, 0x52); // low bits 2: no entry in either state
                },
                nullptr,
                [](const Parsed &r) {
                    EXPECT_EQ(r.m.symbol_count, 3u);
                    EXPECT_EQ(r.functions(), (std::vector<uint64_t>{0x21, 0x40}));
                }}},
              true);
}

TEST(DynamicRelocations, RelaRelAndRelr)
{
    run_cases({
        {"RELA entry size 16", [](Img &i) { i.tag(7, REL_AT), i.tag(8, 48), i.tag(9, 16); },
         "ELF: invalid RELA entry size"},
        {"RELA size not a multiple", [](Img &i) { i.tag(7, REL_AT), i.tag(8, 25); },
         "ELF: invalid RELA entry size"},
        {"REL entry size 24", [](Img &i) { i.tag(17, REL_AT), i.tag(18, 48), i.tag(19, 24); },
         "ELF: invalid REL entry size"},
        {"RELA table past image", [](Img &i) { i.tag(7, 0xFF0), i.tag(8, 24); },
         "ELF: relocation table exceeds image"},
        {"RELA size wraps", [](Img &i) { i.tag(7, REL_AT), i.tag(8, 0xFFFFFFFFFFFFFFF0ull); },
         "ELF: relocation table exceeds image"},
        {"target in the last 7 bytes",
         [](Img &i) { i.tag(7, REL_AT), i.tag(8, 24), i.rela(0, 0x2000 - 7, 257, 0); },
         "ELF: relocation target exceeds module"},
        {"RELA values",
         [](Img &i) {
             i.tag(7, REL_AT), i.tag(8, 5 * 24);
             i.rela(0, WORDS_AT, 1027, 0x40);
             i.rela(1, WORDS_AT + 8, 1027, 0x42);   // not 4-aligned
             i.rela(2, WORDS_AT + 16, 1027, 0x800); // data
             i.rela(3, WORDS_AT + 24, 257, 0x80);   // not relative
             i.rela(4, 0x1FF8, 1027, 0x40);         // target in bss: allowed
         },
         nullptr, [](const Parsed &r) { EXPECT_EQ(r.relptrs(), std::vector<uint64_t>{0x40}); }},
        {"REL reads the stored word",
         [](Img &i) {
             i.tag(17, REL_AT), i.tag(18, 16);
             i.rel(0, WORDS_AT, 1027), i.w64(WORDS_AT, 0x64);
         },
         nullptr, [](const Parsed &r) { EXPECT_EQ(r.relptrs(), std::vector<uint64_t>{0x64}); }},
        {"REL target in bss reads 0",
         [](Img &i) { i.tag(17, REL_AT), i.tag(18, 16), i.rel(0, 0x1800, 1027); }, nullptr,
         [](const Parsed &r) { EXPECT_EQ(r.relptrs(), std::vector<uint64_t>{0}); }},
        {"RELR entry size 4", [](Img &i) { i.tag(36, REL_AT), i.tag(35, 8), i.tag(37, 4); },
         "ELF: invalid RELR entry size"},
        {"RELR size 12", [](Img &i) { i.tag(36, REL_AT), i.tag(35, 12); },
         "ELF: invalid RELR entry size"},
        {"RELR table past image", [](Img &i) { i.tag(36, 0xFF8), i.tag(35, 16); },
         "ELF: RELR table exceeds image"},
        {"RELR address past module",
         [](Img &i) { i.tag(36, REL_AT), i.tag(35, 8), i.w64(REL_AT, 0x1FFA); },
         "ELF: relocation target exceeds module"},
        {"RELR bitmap location past module",
         [](Img &i) {
             i.tag(36, REL_AT), i.tag(35, 16), i.w64(REL_AT, 0x1FF8), i.w64(REL_AT + 8, 3);
         },
         "ELF: relocation target exceeds module"},
        {"RELR bitmap start past module",
         [](Img &i) {
             i.tag(36, REL_AT), i.tag(35, 24), i.w64(REL_AT, 0x1FF8), i.w64(REL_AT + 8, 1),
                 i.w64(REL_AT + 16, 1);
         },
         "ELF: relocation target exceeds module"},
        {"RELR bitmap 0x5 and 0x1",
         [](Img &i) {
             i.tag(36, REL_AT), i.tag(35, 32);
             i.w64(REL_AT, WORDS_AT); // relocates WORDS_AT, next = +8
             i.w64(REL_AT + 8, 0x5);  // bit 2: next + 8
             i.w64(REL_AT + 16, 0x1); // nothing; next += 63 * 8
             i.w64(REL_AT + 24, 0x3); // bit 1: the word at next
             i.w64(WORDS_AT, 0x10);
             i.w64(WORDS_AT + 8, 0x14); // skipped by 0x5's bit 1 being clear
             i.w64(WORDS_AT + 16, 0x18);
             i.w64(WORDS_AT + 8 + 126 * 8, 0x1C);
         },
         nullptr,
         [](const Parsed &r) {
             EXPECT_EQ(r.relptrs(), (std::vector<uint64_t>{0x10, 0x18, 0x1C}));
         }},
        {"RELR without a size tag relocates nothing",
         [](Img &i) { i.tag(36, REL_AT), i.w64(REL_AT, WORDS_AT); }, nullptr,
         [](const Parsed &r) { EXPECT_EQ(r.m.relptr_count, 0u); }},
    });
    run_cases(
        {{"32-bit RELA entry size 24", [](Img &i) { i.tag(7, REL_AT), i.tag(8, 24), i.tag(9, 24); },
          "ELF: invalid RELA entry size"},
         {"32-bit REL values",
          [](Img &i) {
              i.tag(17, REL_AT), i.tag(18, 32);
              i.rel(0, WORDS_AT, 23), i.w32(WORDS_AT, 0x41);         // Thumb pointer, kept odd
              i.rel(1, WORDS_AT + 4, 23), i.w32(WORDS_AT + 4, 0x42); // low bits 2: ignored
              i.rel(2, WORDS_AT + 8, 23), i.w32(WORDS_AT + 8, 0x44);
              i.rel(3, WORDS_AT + 12, 2), i.w32(WORDS_AT + 12, 0x48); // not relative
          },
          nullptr,
          [](const Parsed &r) {
              EXPECT_EQ(r.relptrs(), (std::vector<uint64_t>{0x41, 0x44}));
          }},
         {"32-bit RELR bitmap",
          [](Img &i) {
              i.tag(36, REL_AT), i.tag(35, 12);
              i.w32(REL_AT, WORDS_AT), i.w32(REL_AT + 4, 0x1), i.w32(REL_AT + 8, 0x3);
              i.w32(WORDS_AT, 0x8), i.w32(WORDS_AT + 4 + 31 * 4, 0xC);
          },
          nullptr,
          [](const Parsed &r) {
              EXPECT_EQ(r.relptrs(), (std::vector<uint64_t>{0x8, 0xC}));
          }},
         {"32-bit target in the last 3 bytes",
          [](Img &i) { i.tag(17, REL_AT), i.tag(18, 8), i.rel(0, 0x1FFD, 23); },
          "ELF: relocation target exceeds module"}},
        true);
}

// Unwind faults never fail the module: the text goes to eh_error, the FDEs before stay.
TEST(UnwindIndex, FdesAndFaults)
{
    const std::vector<std::pair<uint64_t, uint64_t>> three = {
        {0x10, 0x8}, {0x20, 0x10}, {0x32, 0x4}};
    auto fdes = [](const Parsed &r) {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (size_t k = 0; k < r.m.fde_count; k++)
            v.push_back({r.m.fde[k].start, r.m.fde[k].size});
        return v;
    };
    struct UCase {
        const char *name;
        Edit setup;
        const char *eh_error; // "" when the index reads whole
        size_t fde_count;
    };
    std::vector<UCase> cases = {
        {"whole", [&](Img &i) { i.unwind(three); }, "", 3},
        {"no index", [&](Img &i) { i.unwind(three), i.ehf_start = 0; }, "", 0},
        {"empty range", [&](Img &i) { i.unwind(three), i.ehf_end = i.ehf_start; }, "", 0},
        {"end before start", [&](Img &i) { i.unwind(three), i.ehf_end = HDR_AT - 4; },
         "unwind: invalid .eh_frame_hdr range", 0},
        {"three bytes", [&](Img &i) { i.unwind(three), i.ehf_end = HDR_AT + 3; },
         "unwind: invalid .eh_frame_hdr range", 0},
        {"range past image", [&](Img &i) { i.unwind(three), i.ehf_end = 0x1001; },
         "unwind: invalid .eh_frame_hdr range", 0},
        {"version 2 ignored", [&](Img &i) { i.unwind(three), i.b[HDR_AT] = 2; }, "", 0},
        {"count 0", [&](Img &i) { i.unwind(three), i.w32(HDR_AT + 8, 0); }, "", 0},
        {"table encoding omitted", [&](Img &i) { i.unwind(three), i.b[HDR_AT + 3] = 0xFF; },
         "unwind: table count exceeds header", 0},
        {"count beyond header", [&](Img &i) { i.unwind(three), i.w32(HDR_AT + 8, 13); },
         "unwind: table count exceeds header", 0},
        {"FDE length 0 skipped", [&](Img &i) { i.unwind(three), i.w32(i.fde[1], 0); }, "", 2},
        {"FDE length ~0 skipped", [&](Img &i) { i.unwind(three), i.w32(i.fde[0], 0xFFFFFFFF); }, "",
         2},
        {"FDE address past image",
         [&](Img &i) { i.unwind(three), i.w32(HDR_AT + 24, 0x1000 - 2 - HDR_AT); },
         "unwind: FDE length exceeds image", 1},
        {"FDE length 3", [&](Img &i) { i.unwind(three), i.w32(i.fde[2], 3); },
         "unwind: FDE exceeds image", 2},
        {"FDE past image", [&](Img &i) { i.unwind(three), i.w32(i.fde[1], 0x1000); },
         "unwind: FDE exceeds image", 1},
        {"CIE pointer underflow",
         [&](Img &i) { i.unwind(three), i.w32(i.fde[0] + 4, (uint32_t)i.fde[0] + 5); },
         "unwind: CIE reference underflow", 0},
        {"CIE header past image", // an FDE of 8 bytes at the image end naming itself + 4
         [&](Img &i) {
             i.unwind(three), i.w32(0xFF4, 8), i.w32(0xFF8, 0), i.w32(HDR_AT + 16, 0xFF4 - HDR_AT);
         },
         "unwind: CIE header exceeds image", 0},
        {"CIE length 4", [&](Img &i) { i.unwind(three), i.w32(i.cie, 4); },
         "unwind: invalid CIE length", 0},
        {"CIE past image", [&](Img &i) { i.unwind(three), i.w32(i.cie, 0x1000); },
         "unwind: invalid CIE length", 0},
        {"CIE id", [&](Img &i) { i.unwind(three), i.w32(i.cie + 4, 1); },
         "unwind: invalid CIE identifier", 0},
        {"CIE version 2", [&](Img &i) { i.unwind(three), i.b[i.cie + 8] = 2; },
         "unwind: unsupported CIE version", 0},
        {"augmentation unterminated",
         [&](Img &i) { i.unwind(three), memset(&i.b[i.cie + 9], 'z', 15); },
         "unwind: unterminated CIE augmentation", 0},
        {"augmentation letter", [&](Img &i) { i.unwind(three), i.b[i.cie + 10] = 'Q'; },
         "unwind: unsupported CIE augmentation", 0},
        {"augmentation without z",
         [&](Img &i) { i.unwind(three), i.b[i.cie + 9] = 'R', i.b[i.cie + 10] = 0; },
         "unwind: unsupported CIE augmentation", 0},
        {"augmentation data overruns", [&](Img &i) { i.unwind(three), i.b[i.cie + 15] = 0x30; },
         "unwind: CIE augmentation exceeds record", 0},
        {"FDE encoding missing", [&](Img &i) { i.unwind(three), i.b[i.cie + 15] = 0; },
         "unwind: missing FDE encoding", 0},
        {"FDE start omitted", [&](Img &i) { i.unwind(three), i.b[i.cie + 16] = 0xFF; },
         "unwind: omitted FDE start", 0},
        {"FDE encoding unsupported", [&](Img &i) { i.unwind(three), i.b[i.cie + 16] = 0x0D; },
         "unwind: unsupported pointer encoding", 0},
        {"FDE application 4", [&](Img &i) { i.unwind(three), i.b[i.cie + 16] = 0x4B; },
         "unwind: unsupported pointer application", 0},
        {"absolute 8-byte FDE pointers (no augmentation)",
         [&](Img &i) {
             i.unwind({{0x10, 0x8}});
             const uint8_t plain[] = {0x0C, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0x7C, 30, 0, 0, 0};
             memcpy(&i.b[i.cie], plain, sizeof plain);
             uint64_t f = i.cie + sizeof plain;
             i.w32(f, 0x14), i.w32(f + 4, (uint32_t)(f + 4 - i.cie)), i.w64(f + 8, 0x60),
                 i.w64(f + 16, 0x24);
             i.w32(HDR_AT + 16, (uint32_t)(f - HDR_AT));
         },
         "", 1},
    };
    for (const UCase &c : cases) {
        SCOPED_TRACE(c.name);
        Img img;
        c.setup(img);
        Parsed r;
        parse(img, &r);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.eh(), c.eh_error);
        ASSERT_EQ(r.m.fde_count, c.fde_count);
        if (std::string(c.name) == "whole") {
            EXPECT_EQ(fdes(r), three);
            // 0x32 is no 4-aligned start: an FDE range but no seed.
            EXPECT_EQ(r.functions(), (std::vector<uint64_t>{0x10, 0x20}));
        }
        if (std::string(c.name).rfind("absolute", 0) == 0) {
            EXPECT_EQ(fdes(r), (std::vector<std::pair<uint64_t, uint64_t>>{{0x60, 0x24}}));
        }
    }
    {
        SCOPED_TRACE("a 32-bit module reads no unwind table");
        Img img;
        img.is32 = true;
        img.unwind(three);
        Parsed r;
        parse(img, &r);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.m.fde_count, 0u);
    }
}

// CIE records beyond the standard "zR" form: versions 3 and 4, "eh", 'L', 'P', 'S'.
TEST(UnwindIndex, CieForms)
{
    struct CCase {
        const char *name;
        fx::Bytes cie; // body after the length and id; FDE encoding must end up pcrel sdata4
        const char *eh_error;
    };
    std::vector<CCase> cases = {
        {"version 3, ULEB128 return register", {3, 'z', 'R', 0, 1, 0x7C, 0x9E, 0x01, 1, 0x1B}, ""},
        {"version 4", {4, 'z', 'R', 0, 8, 0, 1, 0x7C, 30, 1, 0x1B}, ""},
        {"version 4 address size 4",
         {4, 'z', 'R', 0, 4, 0, 1, 0x7C, 30, 1, 0x1B},
         "unwind: unsupported CIE address or segment size"},
        {"zPLR with an indirect personality",
         {1, 'z', 'P', 'L', 'R', 0, 1, 0x7C, 30, 7, 0x9B, 0, 0, 0, 0, 0x1B, 0x1B},
         ""},
        {"zSR", {1, 'z', 'S', 'R', 0, 1, 0x7C, 30, 1, 0x1B}, ""},
        {"zL without data", {1, 'z', 'L', 0, 1, 0x7C, 30, 0}, "unwind: missing LSDA encoding"},
        {"zP without data",
         {1, 'z', 'P', 0, 1, 0x7C, 30, 0},
         "unwind: missing personality encoding"},
        {"zP personality cut",
         {1, 'z', 'P', 0, 1, 0x7C, 30, 3, 0x03, 0, 0},
         "unwind: encoded pointer exceeds record"},
        {"version 1 without return register", {1, 0, 1, 0x7C}, "unwind: missing return register"},
        {"code alignment cut", {1, 0, 0x81, 0x81}, "unwind: truncated LEB128"},
    };
    for (const CCase &c : cases) {
        SCOPED_TRACE(c.name);
        Img img;
        img.unwind({{0x10, 0x8}});
        // Move the FDE past a CIE of this body, padded to a multiple of 4.
        fx::Bytes body = c.cie;
        while ((body.size() + 4) % 4)
            body.push_back(0);
        uint64_t cie = EH_AT + 0x40, fde = cie + 8 + body.size();
        img.w32(cie, (uint32_t)(4 + body.size()));
        img.w32(cie + 4, 0);
        memcpy(&img.b[cie + 8], body.data(), body.size());
        img.w32(fde, 0x14), img.w32(fde + 4, (uint32_t)(fde + 4 - cie));
        img.w32(fde + 8, (uint32_t)(0x10 - (fde + 8))), img.w32(fde + 12, 8), img.b[fde + 16] = 0;
        img.w32(HDR_AT + 16, (uint32_t)(fde - HDR_AT));
        Parsed r;
        parse(img, &r);
        ASSERT_EQ(r.rc, 0) << r.error;
        EXPECT_EQ(r.eh(), c.eh_error);
        if (!*c.eh_error) {
            ASSERT_EQ(r.m.fde_count, 1u);
            EXPECT_EQ(r.m.fde[0].start, 0x10u);
        }
    }
}

// LEB128 and encoded pointers, read straight from a small buffer.
TEST(UnwindIndex, LebAndEncodedPointers)
{
    KivModuleImage m{};
    uint8_t buf[32];
    m.image = buf;
    m.image_size = sizeof buf;
    m.text_off = 0x100;
    char err[128];
    Parser p{};
    p.m = &m;
    p.error = err;
    p.error_size = sizeof err;
    struct LCase {
        const char *name;
        fx::Bytes bytes;
        int is_signed;
        const char *error;
        uint64_t value = 0;
    } lebs[] = {
        {"one byte", {0x05}, 0, nullptr, 5},
        {"two bytes", {0xE5, 0x8E, 0x26}, 0, nullptr, 624485},
        {"signed -2", {0x7E}, 1, nullptr, (uint64_t)-2},
        {"signed -128", {0x80, 0x7F}, 1, nullptr, (uint64_t)-128},
        {"ten bytes ending 0x01",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         0,
         nullptr,
         1ull << 63},
        {"ten bytes ending 0x02",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
         0,
         "unwind: LEB128 overflow"},
        {"ten bytes ending 0x81",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81},
         0,
         "unwind: unterminated LEB128"},
        {"signed ten bytes ending 0x7F",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         1,
         nullptr,
         UINT64_MAX},
        {"signed ten bytes ending 0x01",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
         1,
         "unwind: LEB128 overflow"},
        {"cut", {0x80, 0x80}, 0, "unwind: truncated LEB128"},
    };
    for (const LCase &c : lebs) {
        SCOPED_TRACE(c.name);
        memset(buf, 0, sizeof buf);
        memcpy(buf, c.bytes.data(), c.bytes.size());
        uint64_t cur = 0, v = 0;
        int rc = read_leb(&p, &cur, c.bytes.size(), c.is_signed, &v);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
        } else {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(cur, c.bytes.size());
        }
    }
    struct ECase {
        const char *name;
        uint64_t at; // where the value lies
        uint64_t limit;
        uint8_t enc;
        int deref;
        const char *error;
        uint64_t value = 0, end = 0;
    } encs[] = {
        {"omitted", 4, 28, 0xFF, 0, nullptr, 0, 4},
        {"udata2", 4, 28, 0x02, 0, nullptr, 0xF2F1, 6},
        {"sdata2", 4, 28, 0x0A, 0, nullptr, (uint64_t)(int16_t)0xF2F1, 6},
        {"sdata4", 4, 28, 0x0B, 0, nullptr, (uint64_t)(int32_t)0xF4F3F2F1, 8},
        {"udata8", 4, 28, 0x04, 0, nullptr, 0xF8F7F6F5F4F3F2F1, 12},
        {"uleb128 cut by the limit", 4, 10, 0x01, 0, "unwind: truncated LEB128"},
        {"pcrel udata2", 4, 28, 0x12, 0, nullptr, 0xF2F1 + 4, 6},
        {"textrel udata2", 4, 28, 0x22, 0, nullptr, 0xF2F1 + 0x100, 6},
        {"datarel udata2", 4, 28, 0x32, 0, nullptr, 0xF2F1 + 0x40, 6},
        {"aligned", 1, 28, 0x50, 0, nullptr, 0xF8F7F6F5, 16},
        {"aligned non-absptr", 4, 28, 0x53, 0, "unwind: invalid aligned encoding"},
        {"application 6", 4, 28, 0x62, 0, "unwind: unsupported pointer application"},
        {"format 5", 4, 28, 0x05, 0, "unwind: unsupported pointer encoding"},
        {"past the limit", 14, 20, 0x04, 0, "unwind: encoded pointer exceeds record"},
        {"indirect", 16, 28, 0x83, 1, nullptr, 0xF8F7F6F5F4F3F2F1, 20},
        {"indirect not followed", 16, 28, 0x83, 0, nullptr, 4, 20},
        {"indirect past image", 20, 28, 0x83, 1, "unwind: indirect pointer exceeds image"},
    };
    for (const ECase &c : encs) {
        SCOPED_TRACE(c.name);
        memset(buf, 0, sizeof buf);
        for (int k = 0; k < 8; k++)
            buf[4 + k] = (uint8_t)(0xF1 + k);
        buf[16] = 4;  // udata4 4: the word at 4
        buf[20] = 26; // udata4 26: a word that would end past the image
        uint64_t cur = c.at, v = 0;
        int rc = read_encoded(&p, &cur, c.limit, c.enc, 0x40, c.deref, &v);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
        } else {
            ASSERT_EQ(rc, 0) << err;
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(cur, c.end);
        }
    }
}

TEST(DynamicFinish, UniqueOffsets)
{
    uint64_t list[] = {9, 3, 3, 7, 9, 1};
    size_t n = 6;
    unique_offsets(list, &n);
    EXPECT_EQ(std::vector<uint64_t>(list, list + n), (std::vector<uint64_t>{1, 3, 7, 9}));
    n = 0;
    unique_offsets(nullptr, &n);
    EXPECT_EQ(n, 0u);
}

} // namespace
