// The PE loader against fixture DLLs built from our own C: a good module is mapped, relocated
// and protected per section (compared with llvm-readobj's view of the same file), its export
// is called across the Win64 boundary, and damaged copies are refused with their reasons.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/le_bytes.h"
#include "common/tmp_dir.h"
#include "nx/runtime/module_abi.h"
#include "nx/runtime/platform/pe_image.h"
#include "nx/runtime/platform/platform.h"

namespace {

const std::string kFixtures = TROQ_BINARY_DIR "/runtime_fixtures/";

std::string write_temp(const std::string &name, const std::vector<uint8_t> &bytes)
{
    static const std::string dir = lasting_tmp_dir("pe_image");
    std::string path = dir + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)bytes.data(), (std::streamsize)bytes.size());
    return path;
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// The protection of the page holding addr, from /proc/self/maps ("r-xp" and so on).
std::string prot_at(const void *addr)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uintptr_t a = (uintptr_t)addr;
    while (std::getline(maps, line)) {
        unsigned long lo, hi;
        char perms[8];
        if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && a >= lo && a < hi)
            return perms;
    }
    return "";
}

// Offsets of the good fixture's header fields, for damaging copies of it.
struct Layout {
    size_t pe, opt, sections;
    uint16_t nsec;
    uint32_t reloc_rva;
};
Layout layout(const std::vector<uint8_t> &b)
{
    Layout l;
    l.pe = get32(b, 0x3C);
    l.opt = l.pe + 24;
    uint16_t optsize;
    memcpy(&optsize, &b[l.pe + 20], 2);
    memcpy(&l.nsec, &b[l.pe + 6], 2);
    l.sections = l.opt + optsize;
    l.reloc_rva = get32(b, l.opt + 112 + 8 * 5);
    return l;
}
// File offset of the raw data that holds rva.
size_t file_off(const std::vector<uint8_t> &b, const Layout &l, uint32_t rva)
{
    for (unsigned i = 0; i < l.nsec; i++) {
        size_t s = l.sections + 40 * i;
        uint32_t va = get32(b, s + 12), raw = get32(b, s + 16), ptr = get32(b, s + 20);
        if (rva >= va && rva < va + raw)
            return ptr + (rva - va);
    }
    return 0;
}

uint32_t g_svc_imm;
uint64_t g_hint;
KIV_ABI void host_svc(CPU *c, uint32_t imm)
{
    g_svc_imm = imm;
    c->x[3] = 0x5A;
}
KIV_ABI uint64_t host_ticks()
{
    return 0x1234567;
}
KIV_ABI void host_hint(uint64_t a)
{
    g_hint = a;
}
const RtAPI kRt = {host_svc, nullptr, host_hint, host_ticks, nullptr,
                   nullptr,  nullptr, nullptr,   nullptr};

TEST(PeImage, LoadsRelocatesAndCallsAcrossTheWin64Boundary)
{
    void *lib = plat_dl_open((kFixtures + "good_code.dll").c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    auto get = (KivModuleFn)plat_dl_sym(lib, "kiv_module");
    ASSERT_NE(get, nullptr) << plat_dl_error();
    const KivModule *m = get();
    ASSERT_NE(m, nullptr);
    // Every pointer below was a base relocation in the file.
    EXPECT_EQ(m->abi, 8u);
    EXPECT_STREQ(m->title, "Fixture Game");
    ASSERT_EQ(m->nmods, 1u);
    EXPECT_STREQ(m->mods[0].name, "main");
    EXPECT_EQ(m->mods[0].build_id[0], 0xB1);
    EXPECT_EQ(m->title_id, 0x0100ABCD00000000ull);

    CPU c = {};
    c.rt = &kRt;
    m->entry_fn[0](&c, 0x8000000);
    EXPECT_EQ(c.x[0], 0x8000005u);
    EXPECT_EQ(c.x[1], 0x1234567u);
    EXPECT_EQ(c.pc, 0u);

    // Data and bss are writable from inside the module.
    auto reseed = (void(KIV_ABI *)(uint64_t))plat_dl_sym(lib, "fixture_reseed");
    auto calls = (uint64_t(KIV_ABI *)())plat_dl_sym(lib, "fixture_calls");
    ASSERT_TRUE(reseed && calls);
    reseed(9);
    m->entry_fn[0](&c, 0x8000000);
    EXPECT_EQ(c.x[0], 0x8000009u);
    m->entry_fn[3](&c, 0x8000010);
    m->entry_fn[3](&c, 0x8000010);
    EXPECT_EQ(calls(), 2u);
    EXPECT_EQ(g_svc_imm, 0x27u);
    EXPECT_EQ(c.x[3], 0x5Au);
    EXPECT_EQ(c.pc, 0x8000014u);
    m->interp(&c, 0x8000044);
    EXPECT_EQ(g_hint, 0x8000044u);
}

TEST(PeImage, SectionProtectionsFollowTheSectionFlags)
{
    std::string dll = kFixtures + "good_code.dll";
    void *lib = plat_dl_open(dll.c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    // Find the image base from a known export and its RVA, both as llvm-readobj sees them.
    std::string exports = run(std::string(TROQ_LLVM_READOBJ) + " --coff-exports " + dll);
    size_t at = exports.find("Name: kiv_module");
    ASSERT_NE(at, std::string::npos) << exports;
    unsigned long rva = strtoul(exports.c_str() + exports.find("RVA: ", at) + 5, nullptr, 16);
    const uint8_t *base = (const uint8_t *)plat_dl_sym(lib, "kiv_module") - rva;

    std::string secs = run(std::string(TROQ_LLVM_READOBJ) + " --sections " + dll);
    std::istringstream in(secs);
    std::string line, name;
    unsigned long va = 0;
    int seen = 0;
    while (std::getline(in, line)) {
        size_t p;
        if ((p = line.find("Name: ")) != std::string::npos && line.find('(') != std::string::npos)
            name = line.substr(p + 6, line.find(' ', p + 6) - (p + 6));
        else if ((p = line.find("VirtualAddress: ")) != std::string::npos)
            va = strtoul(line.c_str() + p + 16, nullptr, 16);
        else if ((p = line.find("Characteristics [ (")) != std::string::npos) {
            unsigned long ch = strtoul(line.c_str() + p + 19, nullptr, 16);
            const char *want = (ch & 0x20000000) ? "r-xp" : (ch & 0x80000000) ? "rw-p" : "r--p";
            EXPECT_EQ(prot_at(base + va), want) << name;
            seen++;
        }
    }
    EXPECT_GE(seen, 3);
    EXPECT_EQ(prot_at(base), "r--p"); // the headers
}

TEST(PeImage, ExportLookups)
{
    void *lib = plat_dl_open((kFixtures + "good_code.dll").c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    EXPECT_NE(plat_dl_sym(lib, "kiv_module"), nullptr);
    EXPECT_EQ(plat_dl_sym(lib, "kiv_module_arm"), nullptr);
    EXPECT_STREQ(plat_dl_error(), "the module does not export kiv_module_arm");
    EXPECT_EQ(plat_dl_sym(lib, "kiv_modul"), nullptr);
    EXPECT_EQ(plat_dl_sym(lib, ""), nullptr);
}

// Functions are looked up only in code: an export that names data is refused with the
// loader's reason, while plain symbol look-up still finds it.
TEST(PeImage, FunctionLookupRefusesExportsOutsideCode)
{
    void *lib = plat_dl_open((kFixtures + "good_code.dll").c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    EXPECT_NE(plat_dl_func(lib, "kiv_module"), nullptr) << plat_dl_error();
    EXPECT_EQ(plat_dl_func(lib, "kiv_module_arm"), nullptr);
    EXPECT_STREQ(plat_dl_error(), "the module does not export kiv_module_arm");

    void *data = plat_dl_open((kFixtures + "dataexport_code.dll").c_str());
    ASSERT_NE(data, nullptr) << plat_dl_error();
    EXPECT_NE(plat_dl_sym(data, "kiv_module"), nullptr);
    EXPECT_EQ(plat_dl_func(data, "kiv_module"), nullptr);
    EXPECT_STREQ(plat_dl_error(),
                 "export kiv_module is not in an executable section, so it is not a function");
}

// An image without base relocations runs only at its preferred base: it is placed there,
// or refused when that place is taken, never mapped elsewhere unrelocated.
TEST(PeImage, ImageWithoutRelocationsStaysAtItsBase)
{
    std::vector<uint8_t> b = get_bytes(kFixtures + "good_code.dll");
    const Layout l = layout(b);
    put32(b, l.opt + 112 + 8 * 5, 0);     // no base relocation directory
    put32(b, l.opt + 112 + 8 * 5 + 4, 0); // and the stripped flag stays clear
    uint64_t base = 0;
    memcpy(&base, &b[l.opt + 24], 8); // the image's preferred base
    std::string path = write_temp("norelocs", b);

    void *lib = plat_dl_open(path.c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    auto get = (KivModuleFn)plat_dl_func(lib, "kiv_module");
    ASSERT_NE(get, nullptr);
    EXPECT_EQ((uintptr_t)get >> 32, base >> 32) << "placed at its base";
    EXPECT_STREQ(get()->title, "Fixture Game") << "its absolute addresses hold there";

    // The base is taken now, by the first copy.
    EXPECT_EQ(plat_dl_open(path.c_str()), nullptr);
    char want[96];
    snprintf(want, sizeof want,
             "no base relocations, so it must be placed at 0x%llx, which is not free",
             (unsigned long long)base);
    EXPECT_NE(std::string(plat_dl_error()).find(want), std::string::npos) << plat_dl_error();
}

TEST(PeImage, ErrorTextIsPerThread)
{
    ASSERT_EQ(plat_dl_open("/nonexistent/x.dll"), nullptr);
    std::string other;
    std::thread t([&] {
        plat_dl_open("");
        other = plat_dl_error();
    });
    t.join();
    EXPECT_NE(std::string(plat_dl_error()).find("cannot open"), std::string::npos);
    EXPECT_EQ(other, "no path given");
}

TEST(PeImage, DamagedImagesAreRefusedWithTheirReason)
{
    const std::vector<uint8_t> good = get_bytes(kFixtures + "good_code.dll");
    ASSERT_GT(good.size(), 0x400u);
    const Layout l = layout(good);
    ASSERT_NE(l.reloc_rva, 0u);
    const size_t reloc = file_off(good, l, l.reloc_rva);
    ASSERT_NE(reloc, 0u);

    struct Case {
        const char *name;
        void (*damage)(std::vector<uint8_t> &, const Layout &, size_t reloc);
        const char *reason;
    };
    const Case cases[] = {
        {"text",
         [](auto &b, auto &, size_t) {
             b.assign({'h', 'e', 'l', 'l', 'o', '\n'});
         },
         "not a PE image: no MZ header"},
        {"empty", [](auto &b, auto &, size_t) { b.clear(); }, "not a PE image: the file is empty"},
        {"lfanew_past_end", [](auto &b, auto &, size_t) { put32(b, 0x3C, 0xFFFFFFF0u); },
         "not a PE image: no PE signature"},
        {"no_signature", [](auto &b, auto &l, size_t) { b[l.pe] = 'X'; },
         "not a PE image: no PE signature"},
        {"i386", [](auto &b, auto &l, size_t) { put16(b, l.pe + 4, 0x14C); },
         "the image is for machine 0x14c, not x86-64 (0x8664)"},
        {"pe32", [](auto &b, auto &l, size_t) { put16(b, l.opt, 0x10B); },
         "the optional header's magic is 0x10b, not PE32+ (0x20b)"},
        {"truncated", [](auto &b, auto &, size_t) { b.resize(b.size() - 0x300); },
         "lies outside the file"},
        {"small_image", [](auto &b, auto &l, size_t) { put32(b, l.opt + 56, 0x2000); },
         "lies outside the image"},
        {"imports", [](auto &b, auto &l, size_t) { put32(b, l.opt + 112 + 8 + 4, 0x28); },
         "imports from other libraries"},
        {"tls", [](auto &b, auto &l, size_t) { put32(b, l.opt + 112 + 72 + 4, 0x28); },
         "thread-local storage"},
        {"wx_section", [](auto &b, auto &l, size_t) { b[l.sections + 39] |= 0x80; },
         "is both writable and executable"},
        {"highlow_reloc",
         [](auto &b, auto &, size_t r) { b[r + 9] = (uint8_t)((b[r + 9] & 0x0F) | 0x30); },
         "unsupported base relocation type 3"},
        {"reloc_block_size", [](auto &b, auto &, size_t r) { put32(b, r + 4, 0x7FFFFFF0u); },
         "has a bad size"},
        {"reloc_past_image", [](auto &b, auto &, size_t r) { put32(b, r, 0x7FFF0000u); },
         "lies outside the image"},
        {"small_alignment", [](auto &b, auto &l, size_t) { put32(b, l.opt + 32, 0x200); },
         "is not a multiple of the page size"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bad = good;
        c.damage(bad, l, reloc);
        std::string path = write_temp(c.name, bad);
        void *lib = plat_dl_open(path.c_str());
        EXPECT_EQ(lib, nullptr) << c.name;
        EXPECT_NE(std::string(plat_dl_error()).find(c.reason), std::string::npos)
            << c.name << ": " << plat_dl_error();
    }
}

// A damaged export table may point a name into a section without any access flags: the
// look-up must fail cleanly instead of touching an inaccessible page.
TEST(PeImage, ExportNameInAnUnflaggedSection)
{
    std::vector<uint8_t> b = get_bytes(kFixtures + "good_code.dll");
    const Layout l = layout(b);
    size_t data_sec = 0;
    for (unsigned i = 0; i < l.nsec; i++)
        if (memcmp(&b[l.sections + 40 * i], ".data", 6) == 0)
            data_sec = l.sections + 40 * i;
    ASSERT_NE(data_sec, 0u);
    put32(b, data_sec + 36, 0x40); // initialised data, but neither read, write nor execute
    size_t exp = file_off(b, l, get32(b, l.opt + 112));
    ASSERT_NE(exp, 0u);
    size_t names = file_off(b, l, get32(b, exp + 32));
    ASSERT_NE(names, 0u);
    put32(b, names, get32(b, data_sec + 12)); // the first name now starts in .data
    void *lib = plat_dl_open(write_temp("unflagged", b).c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    EXPECT_EQ(plat_dl_sym(lib, "fixture_calls"), nullptr);
    EXPECT_NE(plat_dl_sym(lib, "kiv_module"), nullptr) << plat_dl_error();
}

} // namespace
