// The code-module linker against objects that LLVM's own tools build from small sources
// (llvm-mc for assembly, clang and llc for the fixtures in link/): format dispatch, the
// buffer and name map, the image layout as llvm-readobj reads it, every relocation kind
// and the COMDAT, weak and "__imp_" rules compared with a reference link by lld-link, the
// refusals with their messages, and a linked module called through our PE loader.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/cpu/recompiler/link.h"
#include "nx/runtime/module_abi.h"
#include "nx/runtime/platform/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Passed to lld-link as /base and expected in the ImageBase field of our images, so one constant
// turns an RVA into the 64-bit address stored in either image.
constexpr uint64_t kBase = 0x180000000ull;
const std::string kFixtureDir = TROQ_SOURCE_DIR "/tests/common/cpu/recompiler/link/";

// status is what pclose returns, a wait status and not a plain exit code, so the callers compare
// it only with 0. It stays -1 when the shell could not be started.
struct Run {
    int status;
    std::string out; // stdout and stderr together
};

Run run(const std::string &cmd)
{
    Run r{-1, ""};
    // stderr is folded into the pipe because popen captures stdout alone, and the tools'
    // diagnostics are what a failing case needs to print.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // The pipe is drained to its end before pclose. Closing it early could kill a tool that is
    // still writing and turn a good run into a failed one.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    r.status = pclose(p);
    return r;
}

// This process's own folder under the temporary one, named with the pid and made by
// mkdtemp, so the same cases running at once in other processes or other build trees never
// read each other's half-written objects. Removed when the program ends.
struct ProcessDir {
    std::string path;
    // path stays empty when mkdtemp fails. temp() turns that into a test failure, and the
    // destructor takes it as nothing to remove.
    ProcessDir()
    {
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and t holds the final name afterwards.
        std::string t = testing::TempDir() + "link_" + std::to_string(getpid()) + "_XXXXXX";
        if (mkdtemp(t.data()))
            path = t + "/";
    }
    ~ProcessDir()
    {
        // The error_code overload keeps remove_all from throwing out of a destructor that runs at
        // program exit.
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

// A path in this process's folder, unique to the running test.
std::string temp(const std::string &name)
{
    // Built on the first call and shared by all cases of the process, so files of earlier cases
    // stay until exit. The suite and case name in the result keep them apart.
    static ProcessDir dir;
    EXPECT_FALSE(dir.path.empty()) << "no private temporary folder";
    // current_test_info() is null while no test is running, so this must be called from inside a
    // case and not from a static initialiser.
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    return dir.path + info->test_suite_name() + "_" + info->name() + "_" + name;
}

Bytes read_file(const std::string &path)
{
    // A missing file yields an empty vector rather than an error. tool_obj relies on this: when
    // the tool wrote nothing, the object comes back with no data.
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, const Bytes &b)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)b.data(), (std::streamsize)b.size());
}

void write_text(const std::string &path, const std::string &s)
{
    std::ofstream f(path, std::ios::trunc);
    f << s;
}

struct Obj {
    std::string name;
    Bytes data;
};

// Object builders; each fails the test (and returns an empty object) when the tool does.
Obj tool_obj(const std::string &name, const std::string &cmd)
{
    // The output path is appended as "-o" at the end, so cmd must be a complete command without
    // one. The failure is an EXPECT, hence several callers test for empty data before they go on.
    std::string out = temp(name);
    Run r = run(cmd + " -o " + out);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return {name, read_file(out)};
}

Obj assemble(const std::string &name, const std::string &src)
{
    std::string s = temp(name + ".s");
    write_text(s, src);
    return tool_obj(name, std::string(TROQ_LLVM_MC) +
                              " -triple x86_64-pc-windows-msvc -filetype=obj " + s);
}

Obj compile_cpp(const std::string &file)
{
    // The flags keep the object free of references to a C or C++ runtime, such as stack probes,
    // stack cookies or builtin calls, which no input would define. The unwind tables are asked for
    // on purpose: the module case checks the resulting .pdata.
    return tool_obj(file + ".obj", std::string(TROQ_CLANG) +
                                       " -x c++ --target=x86_64-pc-windows-msvc -O1 -ffreestanding "
                                       "-fno-builtin -fno-stack-protector -mno-stack-arg-probe "
                                       "-fno-exceptions -fno-rtti -funwind-tables -c " +
                                       kFixtureDir + file);
}

Obj compile_ll(const std::string &file)
{
    return tool_obj(file + ".obj", std::string(TROQ_LLC) +
                                       " -mtriple=x86_64-pc-windows-msvc -filetype=obj " +
                                       kFixtureDir + file);
}

// error is filled only when rc is non-zero and image only when it is zero, so a case can test rc
// and print error without looking further.
struct Linked {
    int rc;
    std::string error;
    Bytes image;
};

Linked link(const std::vector<Obj> &objs, const std::vector<std::string> &exports,
            const char *soname = "test_code.dll")
{
    // The inputs and export names hold pointers into objs and exports, so both vectors must stay
    // unchanged until kiv_link returns.
    std::vector<KivLinkInput> in;
    for (const Obj &o : objs)
        in.push_back({o.data.data(), o.data.size(), o.name.c_str()});
    std::vector<const char *> ex;
    for (const std::string &e : exports)
        ex.push_back(e.c_str());
    // Both outputs start with junk. A linker that fails without clearing the result, or without
    // writing a message, is then caught instead of passing by luck.
    KivLinkOutput out = {(uint8_t *)1, 1};
    char err[512] = "untouched";
    Linked l;
    l.rc = kiv_link(in.data(), in.size(), ex.data(), ex.size(), soname, &out, err, sizeof err);
    l.error = l.rc ? err : "";
    if (l.rc) {
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.size, 0u);
    } else {
        l.image.assign(out.data, out.data + out.size);
    }
    // The caller owns the image buffer and releases it with free, after the bytes are copied out.
    // After a refusal the pointer is expected to be null, which free accepts.
    free(out.data);
    return l;
}

// The reference: the same objects through lld-link (only ever in tests).
Bytes lld_link(const std::vector<Obj> &objs, const std::vector<std::string> &exports)
{
    // /noentry and /nodefaultlib let it link without a DLL entry point or runtime libraries, as
    // our own linker is asked to.
    std::string cmd =
        std::string(TROQ_LLD_LINK) +
        " /nologo /dll /noentry /nodefaultlib /base:0x180000000 /out:" + temp("ref.dll");
    // The names go through verbatim, so a caller can add lld-link's ",DATA" suffix for variables.
    // Our linker is given the bare names.
    for (const std::string &e : exports)
        cmd += " /export:" + e;
    for (const Obj &o : objs) {
        // Written again from memory and not reused from the assembler's output, so edits made to
        // an object in place reach the reference link too.
        write_file(temp(o.name), o.data);
        cmd += " " + temp(o.name);
    }
    Run r = run(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(temp("ref.dll"));
}

// llvm-readobj over the image with every view the module needs; it must not complain.
std::string readobj(const Bytes &image, const char *extra = "")
{
    std::string path = temp("readobj.dll");
    write_file(path, image);
    Run r = run(std::string(TROQ_LLVM_READOBJ) +
                " --file-headers --sections --coff-exports --coff-basereloc --unwind " + extra +
                " " + path);
    EXPECT_EQ(r.status, 0) << r.out;
    // The exit status alone is not enough, as the tool can print a warning and still return 0. The
    // text is therefore searched as well.
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
    return r.out;
}

// Bounds-checked, so a damaged or short object fails the case instead of the program.
uint16_t get16(const Bytes &b, size_t o)
{
    // Little-endian, as both COFF and PE are. at() throws past the end, which the test framework
    // reports as a failure of the running case.
    return (uint16_t)(b.at(o) | b.at(o + 1) << 8);
}
uint32_t get32(const Bytes &b, size_t o)
{
    // The upper half is widened to unsigned before the shift. Shifted as an int, a value such as
    // 0x8664 would run into the sign bit.
    return get16(b, o) | (uint32_t)get16(b, o + 2) << 16;
}
uint64_t get64(const Bytes &b, size_t o)
{
    return get32(b, o) | (uint64_t)get32(b, o + 4) << 32;
}
void put16(Bytes &b, size_t o, uint16_t v)
{
    b.at(o) = (uint8_t)v;
    b.at(o + 1) = (uint8_t)(v >> 8);
}
void put32(Bytes &b, size_t o, uint32_t v)
{
    put16(b, o, (uint16_t)v);
    put16(b, o + 2, (uint16_t)(v >> 16));
}
// The text at o up to its terminator, at most max bytes.
std::string text(const Bytes &b, size_t o, size_t max = SIZE_MAX)
{
    std::string t;
    // The size test comes first, so a full eight-character name, which has no terminator in its
    // header field, ends without reading the byte after it.
    for (; t.size() < max && b.at(o); o++)
        t += (char)b[o];
    return t;
}

// A PE32+ image read back independently of the linker.
struct PeSection {
    // vsize is the size in memory and raw_size the size in the file. For .text holding 10 bytes
    // they are 10 and 0x200. raw is the file offset of the first byte, and flags the section
    // characteristics.
    std::string name;
    uint32_t vsize, rva, raw_size, raw, flags;
};

// opt is the file offset of the optional header, from which the directory readers count. exports
// maps a name to its RVA, without the image base.
struct Pe {
    Bytes b;
    size_t opt = 0;
    std::vector<PeSection> secs;
    std::map<std::string, uint32_t> exports;

    // In a PE32+ optional header the data directories start at byte 112 and take 8 bytes each, RVA
    // before size. Directory 5, the base relocations, is thus at 152 and its size at 156.
    uint32_t dir_rva(int i) const { return get32(b, opt + 112 + 8 * i); }
    uint32_t dir_size(int i) const { return get32(b, opt + 112 + 8 * i + 4); }
    // 1-based index of the section holding rva, 0 for none.
    int section_of(uint32_t rva) const
    {
        // An empty section still counts as holding its first address, so a lookup at the start of
        // an empty .text finds section 1 and not 0.
        for (size_t i = 0; i < secs.size(); i++)
            if (rva >= secs[i].rva && rva < secs[i].rva + std::max(secs[i].vsize, 1u))
                return (int)i + 1;
        return 0;
    }
    size_t off(uint32_t rva) const
    {
        // Turns an RVA into a file offset: with .text at RVA 0x1000 and file offset 0x400, 0x1009
        // gives 0x409. An address in .bss has no file bytes, so it fails the case here. The 0
        // returned then lets the caller go on reading at the file's start.
        int s = section_of(rva);
        if (!s || rva - secs[s - 1].rva >= secs[s - 1].raw_size) {
            ADD_FAILURE() << "rva 0x" << std::hex << rva << " has no file bytes";
            return 0;
        }
        return secs[s - 1].raw + (rva - secs[s - 1].rva);
    }
    uint16_t u16(uint32_t rva) const { return get16(b, off(rva)); }
    uint32_t u32(uint32_t rva) const { return get32(b, off(rva)); }
    uint64_t u64(uint32_t rva) const { return get64(b, off(rva)); }
    uint32_t sym(const std::string &name) const
    {
        // An unknown name is reported and gives RVA 0, so the comparisons that follow fail too but
        // nothing is dereferenced.
        auto it = exports.find(name);
        if (it == exports.end()) {
            ADD_FAILURE() << "no export " << name;
            return 0;
        }
        return it->second;
    }
    // The addresses the base relocation blocks fix (64-bit entries only).
    std::vector<uint32_t> fixups() const
    {
        // A block is a page RVA, a size that includes this 8-byte header, then 16-bit entries with
        // the type in the top 4 bits and the page offset in the low 12. In page 0x2000 the entry
        // 0xA010 means 0x2010. Padding entries have type 0 and are passed over.
        std::vector<uint32_t> v;
        uint32_t at = dir_rva(5), end = at + dir_size(5);
        while (at + 8 <= end) {
            uint32_t page = u32(at), size = u32(at + 4);
            // A size below the header's own 8 bytes marks a damaged table. Without this stop a
            // size of 0 would leave at unchanged and the loop would never end.
            if (size < 8)
                break;
            for (uint32_t e = 8; e + 2 <= size; e += 2) {
                uint16_t x = u16(at + e);
                if (x >> 12 == 0xA)
                    v.push_back(page + (x & 0xFFF));
            }
            at += size;
        }
        return v;
    }
};

Pe parse_pe(const Bytes &b)
{
    Pe pe;
    pe.b = b;
    // Anything shorter than the 0x400 bytes of headers is reported and returned with no sections
    // or exports, so later lookups fail with a message.
    if (b.size() < 0x400) {
        ADD_FAILURE() << "image of " << b.size() << " bytes";
        return pe;
    }
    // The word at 0x3C gives the offset of the PE signature. The 4-byte signature and the 20-byte
    // COFF header come before the optional header, hence 24.
    size_t pe_off = get32(b, 0x3C);
    pe.opt = pe_off + 24;
    uint16_t nsec = get16(b, pe_off + 6);
    // The section table starts right after the optional header. Its size is read from the file and
    // not assumed, because this parser also reads the reference image.
    size_t st = pe.opt + get16(b, pe_off + 20);
    for (uint16_t i = 0; i < nsec; i++) {
        size_t h = st + 40 * i;
        PeSection s;
        s.name = text(b, h, 8);
        s.vsize = get32(b, h + 8);
        s.rva = get32(b, h + 12);
        s.raw_size = get32(b, h + 16);
        s.raw = get32(b, h + 20);
        s.flags = get32(b, h + 36);
        pe.secs.push_back(s);
    }
    // The export fields read here are the name count at 24 and the RVAs of the function, name and
    // ordinal tables at 28, 32 and 36.
    if (pe.dir_size(0)) {
        uint32_t d = pe.dir_rva(0);
        uint32_t n = pe.u32(d + 24), funcs = pe.u32(d + 28), names = pe.u32(d + 32),
                 ords = pe.u32(d + 36);
        for (uint32_t i = 0; i < n; i++) {
            std::string name = text(b, pe.off(pe.u32(names + 4 * i)));
            // Name i leads through the ordinal table to a slot in the function table. Going this
            // way, and not by position, works for images that don't store functions in name order.
            pe.exports[name] = pe.u32(funcs + 4 * pe.u16(ords + 2 * i));
        }
    }
    return pe;
}

uint32_t align_up(uint32_t v, uint32_t a)
{
    // 10 rounded to 0x200 gives 0x200, while 0 and exact multiples stay as they are. a must not be
    // 0, and v + a - 1 must fit in 32 bits.
    return (v + a - 1) / a * a;
}

// The layout every image of ours has, whatever it holds: headers, section order, RVAs
// and file offsets, sizes and data directories.
void check_layout(const Pe &pe, const char *soname = "test_code.dll")
{
    // A failed ASSERT in here returns from this helper only, so the calling case still goes on to
    // its own checks.
    const Bytes &b = pe.b;
    EXPECT_EQ(get16(b, 0), 0x5A4D);
    EXPECT_EQ(get32(b, 0x3C), 0x80u);
    EXPECT_EQ(get32(b, 0x80), 0x00004550u);
    EXPECT_EQ(get16(b, 0x84), 0x8664);
    // 0xF0 is 112 fixed bytes plus 16 directories of 8. The flags that follow, 0x2022, mean an
    // executable image, large addresses allowed, and a DLL.
    EXPECT_EQ(get16(b, 0x84 + 16), 0xF0);
    EXPECT_EQ(get16(b, 0x84 + 18), 0x2022);
    // 0x80 for the signature plus 24. The field offsets below count from here, so a wrong start
    // would make all of them meaningless and the check stops.
    ASSERT_EQ(pe.opt, 0x98u);
    // at is relative to the optional header. width is 1, 2, 4 or 8 bytes and picks the reader in
    // the loop below.
    struct Field {
        size_t at, width;
        uint64_t value;
    };
    // The fields that are the same in every image. Among them, the entry point at 16 is 0,
    // sections align to 0x1000 in memory and 0x200 in the file, and 0x160 at 70 allows a
    // high-entropy moved base and non-executable data. Sizes that depend on the content are
    // compared later with sums taken over the sections.
    const Field fixed[] = {{0, 2, 0x20B},   {2, 1, 14},        {3, 1, 0},       {16, 4, 0},
                           {20, 4, 0x1000}, {24, 8, kBase},    {32, 4, 0x1000}, {36, 4, 0x200},
                           {40, 2, 6},      {42, 2, 0},        {48, 2, 6},      {60, 4, 0x400},
                           {64, 4, 0},      {68, 2, 3},        {70, 2, 0x160},  {72, 8, 0x100000},
                           {80, 8, 0x1000}, {88, 8, 0x100000}, {96, 8, 0x1000}, {104, 4, 0},
                           {108, 4, 16}};
    for (const Field &f : fixed) {
        uint64_t v = f.width == 1   ? b.at(pe.opt + f.at)
                     : f.width == 2 ? get16(b, pe.opt + f.at)
                     : f.width == 4 ? get32(b, pe.opt + f.at)
                                    : get64(b, pe.opt + f.at);
        EXPECT_EQ(v, f.value) << "optional header field at " << f.at;
    }
    static const std::map<std::string, uint32_t> kFlags = {
        {".text", 0x60000020}, {".rdata", 0x40000040}, {".data", 0xC0000040},
        {".bss", 0xC0000080},  {".pdata", 0x40000040}, {".reloc", 0x42000040}};
    static const char *const kOrder[] = {".text", ".rdata", ".data", ".bss", ".pdata", ".reloc"};
    ASSERT_FALSE(pe.secs.empty());
    EXPECT_EQ(pe.secs[0].name, ".text");
    // Running expectations. Memory starts one page in and file data right after the 0x400 header
    // bytes. Each section must begin exactly where the one before it ended, rounded up.
    uint32_t rva = 0x1000, file = 0x400, code = 0, init = 0, uninit = 0;
    size_t k = 0;
    for (const PeSection &s : pe.secs) {
        // k only moves forward, so sections may be absent but not swapped or repeated. For .text,
        // .data, .reloc it passes over .rdata, .bss and .pdata; a second .text would run it up to
        // 6 and fail.
        while (k < 6 && s.name != kOrder[k])
            k++;
        ASSERT_LT(k, 6u) << s.name << " out of order";
        k++;
        EXPECT_EQ(s.flags, kFlags.at(s.name)) << s.name;
        EXPECT_EQ(s.rva, rva) << s.name;
        // An empty section still takes a page of addresses, so no two sections share an RVA. A
        // .text of 10 bytes at 0x1000 puts the next section at 0x2000.
        rva = align_up(s.rva + std::max(s.vsize, 1u), 0x1000);
        // .bss takes address space but no file bytes, so file is not advanced and the next
        // section's data follows that of the section before .bss.
        if (s.name == ".bss") {
            EXPECT_EQ(s.raw, 0u);
            EXPECT_EQ(s.raw_size, 0u);
            uninit = align_up(s.vsize, 0x200);
            continue;
        }
        if (s.name != ".text") { // the only section that is there even when empty
            EXPECT_NE(s.vsize, 0u) << s.name;
        }
        EXPECT_EQ(s.raw, file) << s.name;
        EXPECT_EQ(s.raw_size, align_up(s.vsize, 0x200)) << s.name;
        // The bytes between the real size and the rounded file size must be zero. One report per
        // section is enough, hence the break.
        for (uint32_t i = s.vsize; i < s.raw_size; i++)
            if (b.at(s.raw + i)) {
                ADD_FAILURE() << s.name << " padding byte " << i << " is not zero";
                break;
            }
        file += s.raw_size;
        (s.name == ".text" ? code : init) += s.raw_size;
    }
    // The file must end with the last section's data, with nothing appended after it.
    EXPECT_EQ(b.size(), file);
    EXPECT_EQ(get16(b, 0x86), pe.secs.size());
    EXPECT_EQ(get32(b, pe.opt + 4), code);
    EXPECT_EQ(get32(b, pe.opt + 8), init);
    EXPECT_EQ(get32(b, pe.opt + 12), uninit);
    EXPECT_EQ(get32(b, pe.opt + 56), rva) << "SizeOfImage";
    std::map<std::string, const PeSection *> by;
    for (const PeSection &s : pe.secs)
        by[s.name] = &s;
    // Besides exports (0), unwind data (3) and base relocations (5), every directory must be
    // empty. That includes the import table: a module of ours imports nothing.
    for (int d = 0; d < 16; d++) {
        if (d == 0 || d == 3 || d == 5)
            continue;
        EXPECT_EQ(pe.dir_rva(d), 0u) << "directory " << d;
        EXPECT_EQ(pe.dir_size(d), 0u) << "directory " << d;
    }
    // The directory must cover its section exactly, or have size 0 when the section is absent.
    auto dir_is = [&](int d, const char *name) {
        if (!by.count(name)) {
            EXPECT_EQ(pe.dir_size(d), 0u) << name;
            return;
        }
        EXPECT_EQ(pe.dir_rva(d), by[name]->rva) << name;
        EXPECT_EQ(pe.dir_size(d), by[name]->vsize) << name;
    };
    dir_is(3, ".pdata");
    dir_is(5, ".reloc");
    if (!pe.dir_size(0))
        return;
    // The export directory closes .rdata, its tables in name order.
    ASSERT_TRUE(by.count(".rdata"));
    // The tables follow the 40-byte directory without gaps: n function RVAs, n name RVAs, n 16-bit
    // ordinals, then the strings. That gives the offsets 40, 40 + 4n and 40 + 8n tested below.
    uint32_t d = pe.dir_rva(0), n = pe.u32(d + 24);
    EXPECT_EQ(d % 4, 0u);
    EXPECT_EQ(d + pe.dir_size(0), by[".rdata"]->rva + by[".rdata"]->vsize);
    EXPECT_EQ(pe.u32(d + 16), 1u);
    EXPECT_EQ(pe.u32(d + 20), n);
    EXPECT_EQ(pe.u32(d + 28), d + 40);
    EXPECT_EQ(pe.u32(d + 32), d + 40 + 4 * n);
    EXPECT_EQ(pe.u32(d + 36), d + 40 + 8 * n);
    EXPECT_EQ(text(b, pe.off(pe.u32(d + 12))), soname);
    // 40 bytes of directory, 10 for each export and the module name with its terminator; the
    // export names are added in the loop. For "foo" and "use" in "test_code.dll" it is 41 + 20 +
    // 13 + 4 + 4 = 82.
    uint32_t size = 41 + 10 * n + (uint32_t)strlen(soname);
    std::string prev;
    for (uint32_t i = 0; i < n; i++) {
        std::string name = text(b, pe.off(pe.u32(d + 40 + 4 * n + 4 * i)));
        // The order must be strict because a loader may find names by binary search. This also
        // rules out a name listed twice.
        EXPECT_LT(prev, name);
        // Functions are stored in name order, so the ordinal of a name is its own position.
        EXPECT_EQ(pe.u16(d + 40 + 8 * n + 2 * i), i);
        size += (uint32_t)name.size() + 1;
        prev = name;
    }
    EXPECT_EQ(pe.dir_size(0), size);
}

// An object edited in place: section headers, relocation records and symbols by name.
struct CoffEdit {
    // A reference, so edits change the caller's object directly. The methods return offsets and
    // not pointers, which stay meaningful when the vector is resized.
    Bytes &b;
    // Gives the file offset of the section's header. Headers of 40 bytes follow the 20-byte COFF
    // header directly, as these objects have no optional header. Names are compared within the
    // 8-byte field, so a longer name is not found.
    size_t section(const std::string &name)
    {
        for (uint16_t i = 0; i < get16(b, 2); i++) {
            size_t h = 20 + 40 * (size_t)i;
            if (text(b, h, 8) == name)
                return h;
        }
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    // The header keeps the table's file offset at 24. A record is 10 bytes: address at 0, symbol
    // index at 4, type at 8.
    size_t reloc(const std::string &sec, size_t i) { return get32(b, section(sec) + 24) + 10 * i; }
    uint32_t symbol_index(const std::string &name)
    {
        size_t tab = get32(b, 8), n = get32(b, 12);
        // Byte 17 of an 18-byte symbol record counts the auxiliary records after it. They are
        // stepped over, since their bytes are no names, but they still count in the index, as
        // relocations expect: a symbol at 0 with one auxiliary record puts the next at 2.
        for (size_t i = 0; i < n; i += 1 + b.at(tab + 18 * i + 17)) {
            size_t p = tab + 18 * i;
            // Four zero bytes at the start mean a long name: the next four are its offset in the
            // string table, which follows the last symbol record. Otherwise the name is stored
            // inline in up to 8 bytes.
            std::string s = get32(b, p) ? text(b, p, 8) : text(b, tab + 18 * n + get32(b, p + 4));
            if (s == name)
                return (uint32_t)i;
        }
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    size_t symbol(const std::string &name) { return get32(b, 8) + 18 * (size_t)symbol_index(name); }
};

TEST(LinkFrame, FormatDispatch)
{
    // The short rows show how many bytes each format needs. ELF is recognised by four magic bytes,
    // so three are just an unknown file. COFF is chosen by its two machine bytes, so the
    // three-byte row gets the COFF reader's own message, while a lone 0x64 does not.
    struct Row {
        const char *name;
        Bytes data;
        const char *message;
    } rows[] = {
        {"elf", {0x7F, 'E', 'L', 'F', 2, 1}, "ELF output is not supported on this host"},
        {"elf3", {0x7F, 'E', 'L'}, "elf3: not an ELF or COFF object"},
        {"one", {0x64}, "one: not an ELF or COFF object"},
        {"empty", {}, "empty: not an ELF or COFF object"},
        {"coff3", {0x64, 0x86, 0}, "coff3: not an x86-64 COFF object"},
        {"macho",
         {0xCF, 0xFA, 0xED, 0xFE, 7, 0, 0, 1},
         "macho: a Mach-O object, and modules for macOS and iOS can't be linked yet "
         "(docs/APPLE.md)"},
        {"text", {'a', 'b', 'c', 'd'}, "text: not an ELF or COFF object"},
    };
    for (const Row &r : rows) {
        Linked l = link({{r.name, r.data}}, {});
        EXPECT_EQ(l.rc, -1) << r.name;
        EXPECT_EQ(l.error, r.message) << r.name;
    }
    // An empty input list is refused as well, and the junk in out must be cleared as on any other
    // refusal.
    KivLinkOutput out = {(uint8_t *)1, 1};
    char err[64];
    EXPECT_EQ(kiv_link(nullptr, 0, nullptr, 0, "x", &out, err, sizeof err), -1);
    EXPECT_STREQ(err, "nothing to link");
    EXPECT_EQ(out.data, nullptr);
}

TEST(LinkFrame, BufferGrowsWithZeros)
{
    // An all-zero struct is a valid empty buffer, so no init call is needed.
    KivLinkBuffer b = {};
    uint8_t one = 0xAB;
    // Append returns the offset at which the bytes were placed, 0 here and 1 for the next call. A
    // null source adds that many zero bytes.
    EXPECT_EQ(kiv_link_append(&b, &one, 1), 0u);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(kiv_link_append(&b, nullptr, 1024), 1u);
    EXPECT_EQ(b.size, 1025u);
    // An alignment of 1 or 0 changes nothing. 512 then takes the size from 1025 to 1536, which is
    // 3 * 512.
    kiv_link_align(&b, 1);
    kiv_link_align(&b, 0);
    EXPECT_EQ(b.size, 1025u);
    kiv_link_align(&b, 512);
    EXPECT_EQ(b.size, 1536u);
    // Reserve raises size itself, not just the capacity. 9000 bytes don't fit in 4096 or 8192, so
    // the capacity becomes 16384.
    kiv_link_reserve(&b, 9000);
    EXPECT_EQ(b.size, 9000u);
    EXPECT_EQ(b.capacity, 16384u);
    kiv_link_reserve(&b, 10); // never shrinks
    EXPECT_EQ(b.size, 9000u);
    EXPECT_EQ(b.data[0], 0xAB);
    // Counts up to capacity and not size, so the unused tail must be zero too. The single byte
    // left out of the count is the 0xAB at the front.
    EXPECT_EQ(std::count(b.data + 1, b.data + b.capacity, 0), (long)b.capacity - 1);
    free(b.data);
}

TEST(LinkFrame, NameMap)
{
    KivLinkNames m = {};
    size_t v = 7;
    EXPECT_EQ(kiv_link_find(&m, "a", &v), 0);
    kiv_link_insert(&m, "a", 1);
    // Inserting a name again replaces its value and leaves the count at 1.
    kiv_link_insert(&m, "a", 2);
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(kiv_link_find(&m, "a", &v), 1);
    EXPECT_EQ(v, 2u);
    // With "a" this makes 512 entries, exactly half of 1024, which the map still holds without
    // growing. The next insert doubles it. The key strings are temporaries that die after each
    // call, so the lookups below also depend on the map keeping its own copies.
    for (size_t i = 1; i < 512; i++)
        kiv_link_insert(&m, ("k" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(m.count, 512u);
    EXPECT_EQ(m.capacity, 1024u);
    kiv_link_insert(&m, "k512", 512);
    EXPECT_EQ(m.capacity, 2048u);
    // Run after the growth, so it shows that entries which moved to the larger table are still
    // found with their values.
    for (size_t i = 1; i <= 512; i++) {
        ASSERT_EQ(kiv_link_find(&m, ("k" + std::to_string(i)).c_str(), &v), 1) << i;
        EXPECT_EQ(v, i);
    }
    EXPECT_EQ(kiv_link_find(&m, "k513", &v), 0);
    kiv_link_names_free(&m);
    EXPECT_EQ(m.capacity, 0u);
    EXPECT_EQ(m.keys, nullptr);
}

TEST(CoffLink, TenByteImage)
{
    Obj o = assemble("ten.obj", ".text\n.byte 1,2,3,4,5,6,7,8,9,10\n");
    Linked l = link({o}, {});
    ASSERT_EQ(l.rc, 0) << l.error;
    Pe pe = parse_pe(l.image);
    check_layout(pe);
    // .text and the one padding-only relocation block that says the image may be moved.
    ASSERT_EQ(pe.secs.size(), 2u);
    EXPECT_EQ(pe.secs[1].name, ".reloc");
    // An 8-byte block header and two zero entries of 2 bytes.
    EXPECT_EQ(pe.secs[1].vsize, 12u);
    EXPECT_TRUE(pe.fixups().empty());
    EXPECT_EQ(pe.secs[0].raw, 0x400u);
    EXPECT_EQ(pe.secs[0].raw_size, 0x200u);
    EXPECT_EQ(pe.secs[0].vsize, 10u);
    // The tenth byte of the source, at the start of .text's file data plus 9.
    EXPECT_EQ(l.image[0x400 + 9], 10);
    for (int d = 0; d < 16; d++) {
        if (d != 5) {
            EXPECT_EQ(pe.dir_rva(d) | pe.dir_size(d), 0u) << d;
        }
    }
    EXPECT_EQ(pe.dir_size(5), 12u);
    std::string r = readobj(l.image);
    // 12288 is three pages: the headers, .text and .reloc. The values come from LLVM's reader, so
    // an error shared by parse_pe and check_layout would still show.
    for (const char *want : {"SizeOfImage: 12288", "ImageBase: 0x180000000", "SectionCount: 2",
                             "VirtualAddress: 0x1000", "PointerToRawData: 0x400",
                             "RawDataSize: 512", "VirtualSize: 0xA", "SizeOfHeaders: 1024"})
        EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
}

// Every relocation type, each field in one exported table whose targets lie in a second
// object. llvm-mc writes only the plain 32-bit relative type, so five of its entries are
// rewritten to the types with 1 to 5 extra bytes (the stored addend growing with them).
const char kRelocsSrc[] = R"(
  .text
  .globl rel_fn
  .p2align 4
rel_fn:
  leaq tgt_code(%rip), %rax
  retq
  .data
  .globl table
  .p2align 3
table:
  .quad tgt_code
  .quad tgt_data+16
  .long abs_val
  .long tgt_code@IMGREL
  .long tgt_data - .
  .long tgt_data - .
  .long tgt_data - .
  .long tgt_data - .
  .long tgt_data - .
  .long tgt_data - .
  .secrel32 tgt_data
  .secidx tgt_data
  .secidx tgt_code
  .quad __ImageBase
  .long __imp_tgt_code - .
  .long 0
)";

// The int3 and the 24 zero bytes keep both targets away from the start of their sections. A linker
// that forgot a symbol's offset would otherwise give the right answer by chance. abs_val belongs
// to no section, so its value must come through unchanged.
const char kTargetsSrc[] = R"(
  .text
  .globl tgt_code
  .p2align 4
  int3
tgt_code:
  movl $7, %eax
  retq
  .data
  .zero 24
  .globl tgt_data
tgt_data:
  .quad 1, 2, 3
  .globl abs_val
  .set abs_val, 0x12345
)";

// How a table field is turned back into something comparable: an absolute address, an RVA, a
// distance from the field, an offset or index of a section, the image base, or a distance to a
// cell that holds the address.
enum Decode { ADDR64, ABS32, RVA32, REL32, SECREL, SECIDX, IMGBASE, IMPCELL };

TEST(CoffLink, RelocationsMatchReference)
{
    Obj relocs = assemble("relocs.obj", kRelocsSrc);
    Obj targets = assemble("targets.obj", kTargetsSrc);
    ASSERT_FALSE(relocs.data.empty());
    ASSERT_FALSE(targets.data.empty());
    {
        CoffEdit e{relocs.data};
        // Header offset 20 holds the file position of the section's data, and 32 its relocation
        // count.
        size_t data = get32(relocs.data, e.section(".data") + 20), rewritten = 0;
        for (size_t i = 0; i < get16(relocs.data, e.section(".data") + 32); i++) {
            size_t r = e.reloc(".data", i);
            uint32_t addr = get32(relocs.data, r);
            // Type 4 is the plain relative one. The range leaves the field at 24 as it is, so the
            // plain type is tested too, and keeps out the __imp_ field at 64, which has the same
            // type.
            if (get16(relocs.data, r + 8) != 4 || addr < 28 || addr > 44)
                continue;
            // Address 28 gives 1 and so type 5; address 44 gives 5 and type 9.
            uint32_t extra = (addr - 24) / 4;
            put16(relocs.data, r + 8, (uint16_t)(4 + extra));
            // These types measure from the field's end plus the extra bytes. Raising the stored
            // addend by the same amount cancels that, so all six fields still mean "tgt_data - ."
            // and share one expected value.
            put32(relocs.data, data + addr, get32(relocs.data, data + addr) + extra);
            rewritten++;
        }
        ASSERT_EQ(rewritten, 5u);
    }
    const std::vector<std::string> exports = {"table", "tgt_data", "tgt_code", "rel_fn"};
    Linked ours = link({relocs, targets}, exports);
    ASSERT_EQ(ours.rc, 0) << ours.error;
    check_layout(parse_pe(ours.image));
    readobj(ours.image);
    Bytes ref = lld_link({relocs, targets}, {"table,DATA", "tgt_data,DATA", "tgt_code", "rel_fn"});

    // offset is the field's place in table. With an empty target the addend is the whole expected
    // value, as for abs_val and the image base.
    struct Row {
        uint32_t offset;
        Decode how;
        const char *target;
        uint32_t addend;
    } rows[] = {
        {0, ADDR64, "tgt_code", 0},  {8, ADDR64, "tgt_data", 16}, {16, ABS32, "", 0x12345},
        {20, RVA32, "tgt_code", 0},  {24, REL32, "tgt_data", 0},  {28, REL32, "tgt_data", 0},
        {32, REL32, "tgt_data", 0},  {36, REL32, "tgt_data", 0},  {40, REL32, "tgt_data", 0},
        {44, REL32, "tgt_data", 0},  {48, SECREL, "tgt_data", 0}, {52, SECIDX, "tgt_data", 0},
        {54, SECIDX, "tgt_code", 0}, {56, IMGBASE, "", 0},        {64, IMPCELL, "tgt_code", 0},
    };
    // The same decoding runs over both images. An expectation that is itself mistaken would fail
    // for the reference as well, which tells a bad test from a bad linker.
    for (const Bytes *image : {&ours.image, &ref}) {
        const char *who = image == &ref ? "reference" : "ours";
        Pe pe = parse_pe(*image);
        std::vector<uint32_t> fix = pe.fixups();
        // Exactly once: a missing entry leaves the address stale when the image is moved, and a
        // double one would add the distance twice.
        auto fixed = [&](uint32_t rva) { return std::count(fix.begin(), fix.end(), rva) == 1; };
        uint32_t table = pe.sym("table");
        for (const Row &r : rows) {
            uint32_t p = table + r.offset;
            uint32_t want = r.target[0] ? pe.sym(r.target) + r.addend : r.addend;
            SCOPED_TRACE(std::string(who) + " table+" + std::to_string(r.offset));
            switch (r.how) {
            case ADDR64:
                EXPECT_EQ(pe.u64(p), kBase + want);
                EXPECT_TRUE(fixed(p));
                break;
            case ABS32: EXPECT_EQ(pe.u32(p), want); break;
            case RVA32: EXPECT_EQ(pe.u32(p), want); break;
            // The source subtracts the field's own address, so adding p gives the target with no
            // further 4.
            case REL32: EXPECT_EQ(p + (int32_t)pe.u32(p), want); break;
            // The field is an offset within the target's section, so the start of that section is
            // added back.
            case SECREL: EXPECT_EQ(pe.u32(p) + pe.secs[pe.section_of(want) - 1].rva, want); break;
            case SECIDX:
                // Checked first, because an address outside all sections gives 0 and could match a
                // field that was left empty.
                EXPECT_NE(pe.section_of(want), 0);
                EXPECT_EQ(pe.u16(p), pe.section_of(want));
                break;
            case IMGBASE:
                EXPECT_EQ(pe.u64(p), kBase);
                EXPECT_TRUE(fixed(p));
                break;
            case IMPCELL: {
                // The field leads to a cell, wherever the linker put it, and the cell must hold
                // the function's full address with a fix-up of its own.
                uint32_t cell = p + (int32_t)pe.u32(p);
                EXPECT_EQ(pe.u64(cell), kBase + want);
                EXPECT_TRUE(fixed(cell));
                break;
            }
            }
        }
        uint32_t fn = pe.sym("rel_fn");
        // The lea is 7 bytes long with its displacement at byte 3, and the processor counts from
        // the end of the instruction.
        EXPECT_EQ(fn + 7 + (int32_t)pe.u32(fn + 3), pe.sym("tgt_code")) << who;
    }
}

// The C++ and llc fixtures: COMDAT copies (the first object's kept, its associative
// unwind data with it), weak externals, "__imp_" calls, a ".text$x" function and a
// linker-directive section, linked by us and by lld-link, then run through our loader.
TEST(CoffLink, ModuleRunsLikeReference)
{
    // The order matters: the rows below expect the copies in app_a.cpp to win over those in
    // app_b.cpp.
    std::vector<Obj> objs = {compile_cpp("app_a.cpp"), compile_cpp("app_b.cpp"),
                             compile_ll("answer.ll")};
    for (const Obj &o : objs)
        ASSERT_FALSE(o.data.empty()) << o.name;
    const std::vector<std::string> exports = {"probe", "answer", "late_fn", "imported_fn",
                                              "shared_data"};
    Linked ours = link(objs, exports, "app_code.dll");
    ASSERT_EQ(ours.rc, 0) << ours.error;
    Pe pe = parse_pe(ours.image);
    check_layout(pe, "app_code.dll");
    readobj(ours.image);

    // late_fn's unwind entry comes from the first object but its code lies last: the
    // entries are sorted all the same.
    ASSERT_NE(pe.dir_size(3), 0u);
    // An unwind entry is 12 bytes and starts with the function's RVA. Windows looks functions up
    // by binary search, so these starts must rise strictly.
    EXPECT_EQ(pe.dir_size(3) % 12, 0u);
    for (uint32_t e = 12; e < pe.dir_size(3); e += 12)
        EXPECT_LT(pe.u32(pe.dir_rva(3) + e - 12), pe.u32(pe.dir_rva(3) + e));
    // The function from ".text$x" must lie after ordinary code of all the inputs, not just that of
    // its own object.
    for (const char *plain : {"probe", "answer", "imported_fn"})
        EXPECT_GT(pe.sym("late_fn"), pe.sym(plain)) << plain;

    std::string mine = temp("app_code.dll"), theirs = temp("ref_code.dll");
    write_file(mine, ours.image);
    write_file(theirs,
               lld_link(objs, {"probe", "answer", "late_fn", "imported_fn", "shared_data,DATA"}));
    struct Row {
        int which;
        int value;
        const char *what;
    } rows[] = {
        {0, 4, "the first object's COMDAT copy"},
        {1, 20, "a strong definition over a weak one"},
        {2, 11, "a weak definition with no strong copy"},
        {3, 9, "a call through an __imp_ cell"},
        {4, 1, "the first object's selectany data"},
        {5, 112, "the .text$x function"},
        {6, 'k', ".rdata"},
        {7, 1, ".bss starts zeroed"},
        {8, 5, ".data"},
        {9, 4, "the discarded copy's callers reach the kept one"},
    };
    for (const std::string &path : {mine, theirs}) {
        void *lib = plat_dl_open(path.c_str());
        ASSERT_NE(lib, nullptr) << path << ": " << plat_dl_error();
        // The objects are compiled for the Windows target, so the function types carry KIV_ABI. A
        // call by another convention could pass the argument in a register that the module doesn't
        // read.
        auto probe = (int(KIV_ABI *)(int))plat_dl_sym(lib, "probe");
        auto answer = (int(KIV_ABI *)())plat_dl_sym(lib, "answer");
        ASSERT_NE(probe, nullptr) << plat_dl_error();
        ASSERT_NE(answer, nullptr) << plat_dl_error();
        for (const Row &row : rows)
            EXPECT_EQ(probe(row.which), row.value) << path << ": " << row.what;
        EXPECT_EQ(answer(), 42) << path;
        auto data = (const int *)plat_dl_sym(lib, "shared_data");
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(*data, 1) << path;
    }
}

TEST(CoffLink, SectionsWithSuffixGoLast)
{
    // The suffixed section comes first in the first object, the least favourable place, so neither
    // input order nor section order can give the expected result by itself.
    Obj first = assemble("first.obj", R"(
  .section .text$x,"xr"
  .globl late
late: retq
  .text
  .globl early
early: retq
)");
    Obj second = assemble("second.obj", ".text\n.globl plain\nplain: retq\n");
    Linked l = link({first, second}, {"early", "late", "plain"});
    ASSERT_EQ(l.rc, 0) << l.error;
    Pe pe = parse_pe(l.image);
    check_layout(pe);
    EXPECT_LT(pe.sym("early"), pe.sym("plain"));
    EXPECT_GT(pe.sym("late"), pe.sym("plain"));
    // Gaps between input sections in .text are int3.
    EXPECT_EQ(l.image[pe.off(pe.sym("early") + 1)], 0xCC);
}

// A weak definition serves every object's references while no strong one exists; a strong
// one takes precedence wherever it comes in the input order.
TEST(CoffLink, WeakDefinitionsAndTheirStrongOverride)
{
    // w is a one-byte ret, so it lies one byte before after_w. That gives its address without
    // exporting w itself.
    const char *weak = ".text\n.weak w\nw: retq\n.globl after_w\nafter_w: retq\n";
    // The nop moves w off the start of its section, and strong_w is a second name for the same
    // address, which tells the strong copy from the weak one.
    const char *strong = ".text\nnop\n.globl w\nw: retq\n.globl strong_w\nstrong_w = w\n";
    const char *user = ".data\n.globl d\nd: .quad w\n";
    struct Row {
        const char *name;
        std::vector<const char *> sources;
        const char *target; // export the address in d must equal, less `back` bytes
        uint32_t back;
    } rows[] = {
        {"weak only", {user, weak}, "after_w", 1},
        {"strong after weak", {user, weak, strong}, "strong_w", 0},
        {"strong before weak", {strong, weak, user}, "strong_w", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Obj> objs;
        for (size_t i = 0; i < r.sources.size(); i++)
            objs.push_back(assemble(std::string(1, (char)('a' + i)) + ".obj", r.sources[i]));
        std::vector<std::string> exports = {"d", "after_w"};
        // The weak-only row has no strong_w, and exporting an undefined name makes the link fail.
        if (std::string(r.target) == "strong_w")
            exports.push_back("strong_w");
        Linked l = link(objs, exports);
        ASSERT_EQ(l.rc, 0) << l.error;
        Pe pe = parse_pe(l.image);
        EXPECT_EQ(get64(l.image, pe.off(pe.sym("d"))), 0x180000000ull + pe.sym(r.target) - r.back);
    }
}

// __ImageBase, two plain addresses and _fltused in one page: three fix-ups make one
// block of 16 bytes, and the absolute _fltused takes none.
TEST(CoffLink, BaseRelocationBlock)
{
    Obj o = assemble("page.obj", R"(
  .data
  .globl cells
cells:
  .quad __ImageBase
  .quad _fltused
  .quad cells+8
  .quad cells
)");
    Linked l = link({o}, {"cells"});
    ASSERT_EQ(l.rc, 0) << l.error;
    Pe pe = parse_pe(l.image);
    check_layout(pe);
    uint32_t c = pe.sym("cells");
    EXPECT_EQ(pe.u64(c), kBase);
    // No input defines _fltused. The linker supplies it as the constant 0x9875, which must not
    // move with the image.
    EXPECT_EQ(pe.u64(c + 8), 0x9875u);
    EXPECT_EQ(pe.u64(c + 16), kBase + c + 8);
    // An 8-byte header and three entries make 14 bytes. A zero entry brings the block to 16, as
    // blocks keep 4-byte alignment.
    ASSERT_EQ(pe.dir_size(5), 16u);
    uint32_t b = pe.dir_rva(5);
    EXPECT_EQ(pe.u32(b), c & ~0xFFFu);
    EXPECT_EQ(pe.u32(b + 4), 16u);
    EXPECT_EQ(pe.u16(b + 8), 0xA000 | (c & 0xFFF));
    // The second entry is for c + 16: the cell at c + 8 holds the absolute constant and is passed
    // over.
    EXPECT_EQ(pe.u16(b + 10), 0xA000 | ((c + 16) & 0xFFF));
    EXPECT_EQ(pe.u16(b + 12), 0xA000 | ((c + 24) & 0xFFF));
    EXPECT_EQ(pe.u16(b + 14), 0);
    std::string r = readobj(l.image);
    size_t entries = 0;
    // Counts the entries as LLVM's reader prints them, so the result does not rest on fixups()
    // alone.
    for (size_t at = r.find("Type: DIR64"); at != std::string::npos;
         at = r.find("Type: DIR64", at + 1))
        entries++;
    EXPECT_EQ(entries, 3u) << r;
}

TEST(CoffLink, ImportCell)
{
    Obj o = assemble("imp.obj", R"(
  .text
  .globl use
use:
  movq __imp_foo(%rip), %rax
  callq *__imp_foo(%rip)
  retq
  .globl foo
foo: retq
)");
    Linked l = link({o}, {"foo", "use"});
    ASSERT_EQ(l.rc, 0) << l.error;
    Pe pe = parse_pe(l.image);
    check_layout(pe);
    // Third after .text and the .rdata that carries the exports. The source puts nothing in .data,
    // so the section exists for the cell alone.
    ASSERT_EQ(pe.secs[2].name, ".data");
    EXPECT_EQ(pe.secs[2].vsize, 8u); // one cell, however often it is used
    uint32_t cell = pe.secs[2].rva, use = pe.sym("use");
    EXPECT_EQ(pe.u64(cell), kBase + pe.sym("foo"));
    // The mov is 7 bytes with its displacement at 3. The indirect call is 6 bytes, from 7 to 13,
    // with its displacement at 9. Both must reach the same cell.
    EXPECT_EQ(use + 7 + (int32_t)pe.u32(use + 3), cell);
    EXPECT_EQ(use + 13 + (int32_t)pe.u32(use + 9), cell);
    EXPECT_EQ(pe.fixups(), std::vector<uint32_t>{cell});
}

// The section-index relocation gives the index in the image's section table, which
// counts only the sections present: with no .rdata, .data is the second.
TEST(CoffLink, SectionIndexCountsPresentSections)
{
    // The index takes 2 bytes and the .short fills 2 more, so the section offset is at 4. x is at
    // the start of .data, which makes x+2 the plain value 2.
    Obj o = assemble("idx.obj", ".data\nx: .secidx x\n.short 0\n.secrel32 x+2\n");
    Linked l = link({o}, {});
    ASSERT_EQ(l.rc, 0) << l.error;
    Pe pe = parse_pe(l.image);
    check_layout(pe);
    ASSERT_EQ(pe.secs.size(), 3u); // .text, .data, .reloc
    ASSERT_EQ(pe.secs[1].name, ".data");
    EXPECT_EQ(pe.u16(pe.secs[1].rva), 2);
    EXPECT_EQ(pe.u32(pe.secs[1].rva + 4), 2u);
    readobj(l.image);
}

// More than 65,535 relocations in one section: the object stores the real count in its
// first record, and every cell still resolves as the reference has it.
TEST(CoffLink, ManyRelocations)
{
    Obj o = assemble("big.obj", R"(
  .data
  .globl big
big:
  .rept 70000
  .quad big+8
  .endr
)");
    ASSERT_FALSE(o.data.empty());
    CoffEdit e{o.data};
    // The count field in a section header has 16 bits and can't hold 70,000. The flag tested here
    // marks the overflow form, and the assert makes sure the object really has it before the link
    // is judged.
    ASSERT_NE(get32(o.data, e.section(".data") + 36) & 0x1000000, 0u);
    Linked l = link({o}, {"big"});
    ASSERT_EQ(l.rc, 0) << l.error;
    check_layout(parse_pe(l.image));
    readobj(l.image);
    Bytes ref = lld_link({o}, {"big,DATA"});
    for (const Bytes *image : {&l.image, &ref}) {
        Pe pe = parse_pe(*image);
        uint32_t big = pe.sym("big");
        std::vector<uint32_t> fix = pe.fixups();
        // The cells cover 560,000 bytes, so the fix-ups are spread over many pages and blocks.
        // None may be lost or doubled where one block ends and the next begins.
        ASSERT_EQ(fix.size(), 70000u);
        for (uint32_t i = 0; i < 70000; i++) {
            // ASSERT and not EXPECT: one wrong cell usually means many, and this stops at the
            // first instead of printing up to 70,000.
            ASSERT_EQ(fix[i], big + 8 * i);
            ASSERT_EQ(pe.u64(big + 8 * i), kBase + big + 8) << i;
        }
    }
}

// Every refusal, each from small objects that show it; an edit, when given, damages the
// first object before the link.
TEST(CoffLink, Refusals)
{
    // Both functions are in .text, one strong and one weak. .data is 16 bytes with two
    // relocations, record 0 for f at address 0 and record 1 for w at address 8. The edits below
    // count on this.
    const char *base = R"(
  .text
  .globl f
f: retq
  .weak w
w: retq
  .data
  .globl d
d:
  .quad f
  .quad w
)";
    using Edit = std::function<void(CoffEdit &)>;
    // The edits write to fixed places in the object. In the file header, 2 is the section count, 8
    // the symbol table's offset and 16 the optional header's size. In a section header, 20 is the
    // data offset, 32 the relocation count and 36 the flags. In a symbol, 12 is the section
    // number. message must match the linker's text exactly.
    struct Row {
        const char *name;
        std::vector<std::string> sources;
        std::vector<std::string> exports;
        Edit edit;
        const char *message;
    } rows[] = {
        {"undefined",
         {".data\n.quad missing\n"},
         {},
         nullptr,
         "undefined symbol missing (referenced by a.obj)"},
        {"not exported", {base}, {"f", "nope"}, nullptr, "exported symbol nope is not defined"},
        {"duplicate",
         {base, ".text\n.globl f\nf: retq\n"},
         {},
         nullptr,
         "duplicate symbol f (b.obj)"},
        {"duplicate of a COMDAT",
         {".section .text$f,\"xr\",discard,f\n.globl f\nf: retq\n", ".text\n.globl f\nf: retq\n"},
         {},
         nullptr,
         "duplicate symbol f (b.obj)"},
        // lld-link-22 refuses both of these too.
        {"two weak definitions",
         {".text\n.weak w\nw: retq\n.globl ga\nga: retq\n",
          ".text\n.weak w\nw: retq\n.globl gb\ngb: retq\n"},
         {},
         nullptr,
         "duplicate symbol w (a.obj and b.obj)"},
        {"two no-duplicates COMDATs",
         {".section .text,\"xr\",one_only,g\n.globl g\ng: retq\n",
          ".section .text,\"xr\",one_only,g\n.globl g\ng: retq\n"},
         {},
         nullptr,
         "duplicate symbol g (a.obj and b.obj)"},
        {"a no-duplicates COMDAT after an any-copy one",
         {".section .text,\"xr\",discard,g\n.globl g\ng: retq\n",
          ".section .text,\"xr\",one_only,g\n.globl g\ng: retq\n"},
         {},
         nullptr,
         "duplicate symbol g (a.obj and b.obj)"},
        {"common",
         {".comm c, 8\n.data\n.quad c\n"},
         {},
         nullptr,
         "a.obj: common symbol c is not supported"},
        {"32-bit address",
         {".data\nx: .long x\n"},
         {},
         nullptr,
         "a.obj: 32-bit absolute address in .data"},
        {"out of range",
         {".data\n.long far - .\n", ".globl far\n.set far, 0xF0000000\n"},
         {},
         nullptr,
         "a.obj: relocation out of range"},
        {"discarded section",
         {".section .text$k,\"xr\",discard,k\n.globl k\nk: retq\n",
          ".section .text$k,\"xr\",discard,k\n.globl k\nk: retq\n.Lin: retq\n"
          ".data\n.quad .Lin\n"},
         {},
         nullptr,
         "b.obj: reference to discarded section .text$k"},
        {"optional header",
         {base},
         {},
         [](CoffEdit &e) { put16(e.b, 16, 8); },
         "a.obj: not an x86-64 COFF object"},
        {"cut short",
         {base},
         {},
         [](CoffEdit &e) { e.b.resize(e.b.size() / 2); },
         "a.obj: truncated COFF object"},
        {"section count",
         {base},
         {},
         [](CoffEdit &e) { put16(e.b, 2, 0xFFFF); },
         "a.obj: truncated COFF object"},
        {"symbol table",
         {base},
         {},
         [](CoffEdit &e) { put32(e.b, 8, (uint32_t)e.b.size() - 20); },
         "a.obj: truncated COFF object"},
        {"string table",
         {base},
         {},
         [](CoffEdit &e) { put32(e.b, get32(e.b, 8) + 18 * get32(e.b, 12), 0x7FFFFFFF); },
         "a.obj: truncated COFF object"},
        {"section data",
         {base},
         {},
         [](CoffEdit &e) { put32(e.b, e.section(".data") + 20, (uint32_t)e.b.size() - 4); },
         "a.obj: truncated section .data"},
        {"relocation table",
         {base},
         {},
         [](CoffEdit &e) { put16(e.b, e.section(".data") + 32, 0xFFFF); },
         "a.obj: truncated relocations in .data"},
        {"relocation overflow count",
         {base},
         {},
         [](CoffEdit &e) {
             size_t h = e.section(".data");
             // With this flag the first record's address field is read as the real relocation
             // count. The next edit sets it to 0, which doesn't even cover the record that holds
             // it.
             put32(e.b, h + 36, get32(e.b, h + 36) | 0x1000000);
             put32(e.b, e.reloc(".data", 0), 0);
         },
         "a.obj: truncated relocations in .data"},
        {"relocation type",
         {base},
         {},
         [](CoffEdit &e) { put16(e.b, e.reloc(".data", 0) + 8, 17); },
         "a.obj: unsupported relocation type 17"},
        {"relocation address",
         {base},
         {},
         [](CoffEdit &e) { put32(e.b, e.reloc(".data", 1), 12); },
         "a.obj: relocation outside section .data"},
        {"symbol index",
         {base},
         {},
         [](CoffEdit &e) { put32(e.b, e.reloc(".data", 0) + 4, 100000); },
         "a.obj: bad symbol index"},
        {"section number",
         {base},
         {},
         [](CoffEdit &e) { put16(e.b, e.symbol("f") + 12, 200); },
         "a.obj: bad section number"},
        {"alias loop",
         {base},
         {},
         [](CoffEdit &e) { put32(e.b, e.symbol("w") + 18, e.symbol_index("w")); },
         "a.obj: symbol alias loop"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Obj> objs;
        // Inputs are named a.obj, b.obj and so on by position, which is where the names in the
        // expected messages come from.
        for (size_t i = 0; i < r.sources.size(); i++)
            objs.push_back(assemble(std::string(1, (char)('a' + i)) + ".obj", r.sources[i]));
        // An object that failed to assemble would be refused too, but for the wrong reason, and
        // the edits need real headers to work on.
        ASSERT_FALSE(objs[0].data.empty());
        if (r.edit) {
            // The edit works on an object freshly assembled for this row, so damage never carries
            // over to the next. It must come before link, which passes the linker pointers to
            // these bytes. Two edits need a closer look: address 12 lets an 8-byte field run 4
            // bytes past the 16 of .data, and the auxiliary record 18 bytes after w names its
            // fallback symbol, which is made w itself.
            CoffEdit e{objs[0].data};
            r.edit(e);
        }
        Linked l = link(objs, r.exports);
        EXPECT_EQ(l.rc, -1);
        EXPECT_EQ(l.error, r.message);
    }
}

} // namespace
