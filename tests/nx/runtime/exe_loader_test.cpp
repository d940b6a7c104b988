// Loading the game's executables into guest memory. The guest program is our own assembly
// (clang for aarch64-none-elf, ld.lld), packed by the test packer into NSO and NRO files;
// llvm-objcopy's flat binary of the same ELF is the oracle for the bytes in guest memory.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/le_bytes.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "common/utilities/log.h"
#include "nx/memory/memory.h"
#include "nx/runtime/exe_loader.h"
#include "nx/runtime/runtime.h"

namespace fs = std::filesystem;

namespace {

// The trailing slash matters: the fixture names are appended to this string as they are.
const std::string kFixtures = TROQ_BINARY_DIR "/runtime_fixtures/";
const std::string kElf = kFixtures + "guest.elf";
const std::string kFlat = kFixtures + "guest.bin";

using Bytes = std::vector<uint8_t>;

// Creates missing parent folders and replaces any earlier content. The stream is a temporary, so
// it is flushed and closed at the end of its statement, before a loader can open the file.
void write_bytes(const std::string &path, const Bytes &b)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write((const char *)b.data(), (std::streamsize)b.size());
}

// Runs the packer; answers the packed file's bytes.
Bytes pack(const std::string &args, const std::string &out)
{
    // The first three characters of args are the format and go before the two paths; the rest,
    // with its leading space, follows them. "nso --hash=t" thus becomes "<packer> nso <elf> <out>
    // --hash=t".
    std::string cmd = std::string(TROQ_NXPACK) + " " + args.substr(0, 3) + " " + kElf + " " + out +
                      args.substr(3);
    // A fatal ASSERT needs a void function, so a failed packer run is only recorded here and the
    // read below still happens.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return get_bytes(out);
}

// The initializer leaves the last 24 bytes zero, and the hex text spells the first eight. The two
// must change together, or every load would end in a build id warning.
const uint8_t kBuildId[32] = {0xB1, 0xD0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const char *kBuildIdHex = "B1D0112233445566";

// The record the recompiler would have written for this file.
KivModInfo info_for(const Bytes &f, bool nro, uint64_t base)
{
    KivModInfo m = {};
    m.name = "main";
    m.base = base;
    memcpy(m.build_id, kBuildId, 32);
    if (nro) {
        m.is_nro = 1;
        // An NRO's text segment begins with the file's own header, hence offset 0.
        m.text_off = 0;
        m.text_size = get32(f, 0x24);
        m.ro_off = get32(f, 0x28);
        m.ro_size = get32(f, 0x2C);
        m.data_off = get32(f, 0x30);
        m.data_size = get32(f, 0x34);
        m.bss_size = get32(f, 0x38);
        // Rounds image plus bss up to whole 4 KiB pages: 0x2234 + 0x100 + 0xFFF = 0x3333, masked
        // to 0x3000.
        m.size = (get32(f, 0x18) + m.bss_size + 0xFFF) & ~0xFFFull;
    } else {
        // These are the segments' offsets in memory. Their offsets in the file are separate header
        // fields, such as the one at 0x20 that the damage cases below use for segment 1.
        m.text_off = get32(f, 0x14);
        m.text_size = get32(f, 0x18);
        m.ro_off = get32(f, 0x24);
        m.ro_size = get32(f, 0x28);
        m.data_off = get32(f, 0x34);
        m.data_size = get32(f, 0x38);
        m.bss_size = get32(f, 0x3C);
        // The cast makes the whole sum 64-bit, so large header values cannot wrap before the
        // rounding.
        m.size = ((uint64_t)m.data_off + m.data_size + m.bss_size + 0xFFF) & ~0xFFFull;
    }
    return m;
}

class ExeLoader : public testing::Test {
  protected:
    // Guest memory is set up once for the suite; the tests share it and keep apart only through
    // base().
    static void SetUpTestSuite() { mem_init(); }

    std::string data_;
    static inline uint64_t next_base_ = 0x8000000; // loaded executables stay mapped

    void SetUp() override
    {
        data_ = lasting_tmp_dir("exe_loader");
        fs::create_directories(data_ + "exefs");
        snprintf(g_datadir, sizeof g_datadir, "%s", data_.c_str());
    }

    // Loads one executable described by m; answers loader_load's result and the log.
    int load(const KivModInfo &m, std::string *log_text)
    {
        KivModule desc = {};
        // Fields not set here stay zero, and the descriptor borrows the caller's record for the
        // length of the call.
        desc.abi = 8;
        desc.nmods = 1;
        desc.mods = &m;
        g_mod = &desc;
        LogCapture log;
        int rc = loader_load();
        *log_text = log.text();
        // desc dies with this call, so the global must not go on pointing at it.
        g_mod = nullptr;
        return rc;
    }

    uint64_t base()
    {
        // Bases run 0x8000000, 0x8100000 and so on across all tests, so a module must stay within
        // 0x100000 bytes to miss its neighbour.
        uint64_t b = next_base_;
        next_base_ += 0x100000;
        return b;
    }
};

void expect_block(uint64_t addr, uint32_t state, uint32_t perm, const char *what)
{
    MemBlock b = {};
    mem_query(addr, &b);
    EXPECT_EQ(b.state, state) << what;
    EXPECT_EQ(b.perm, perm) << what;
}

TEST_F(ExeLoader, NsoSegmentsCompressedOrNotHashedOrNot)
{
    const Bytes flat = get_bytes(kFlat);
    // An empty or short oracle would let the memcmp below pass while proving little.
    ASSERT_GT(flat.size(), 0x2000u);
    struct Case {
        const char *compress, *hash;
    };
    // Each letter picks a segment. The mixed rows compress just the segments that are not hashed
    // and the reverse, so neither flag can stand in for the other.
    const Case cases[] = {{"", ""},    {"trd", "trd"}, {"t", "rd"},
                          {"rd", "t"}, {"d", ""},      {"", "trd"}};
    for (const Case &c : cases) {
        std::string label = std::string("compress=") + c.compress + " hash=" + c.hash;
        Bytes f = pack(std::string("nso --compress=") + c.compress + " --hash=" + c.hash +
                           " --build-id=" + kBuildIdHex,
                       data_ + "exefs/main");
        KivModInfo m = info_for(f, false, base());
        // The counter keeps growing over earlier loads, so only the difference is compared.
        uint64_t code_before = g_code_memory;
        std::string log;
        ASSERT_EQ(load(m, &log), 0) << label << ": " << log;
        char want[100];
        // The address is padded to ten digits, as in 0008000000. The fixed 0.0 holds only while
        // the guest program is tiny. Comparing the whole log also rules out extra warnings.
        snprintf(want, sizeof want, "module main     at %010llx (0.0 MB)\n",
                 (unsigned long long)m.base);
        EXPECT_EQ(log, want) << label;
        EXPECT_EQ(g_code_memory - code_before, m.size) << label;
        const uint8_t *mem = g_mem + m.base;
        EXPECT_EQ(memcmp(mem, flat.data(), flat.size()), 0) << label;
        // The flat binary stops where stored data ends; bss and page padding after it must read as
        // zero.
        for (uint64_t i = flat.size(); i < m.size; i++)
            ASSERT_EQ(mem[i], 0) << label << " bss byte " << i;
        expect_block(m.base, MS_CODE, PERM_RX, "text");
        expect_block(m.base + m.ro_off, MS_CODE, PERM_R, "read-only");
        expect_block(m.base + m.data_off, MS_CODEDATA, PERM_RW, "data");
        // The size is one past the end, so the last mapped byte is at size - 1.
        expect_block(m.base + m.size - 1, MS_CODEDATA, PERM_RW, "bss");
    }
}

TEST_F(ExeLoader, NroWithAssetsIsPlacedWhole)
{
    write_bytes(data_ + "icon.jpg", Bytes(100, 0x5A));
    write_bytes(data_ + "control.nacp", Bytes(0x4000, 0));
    write_bytes(data_ + "romfs.bin", Bytes(0x200, 0x77));
    Bytes f = pack(std::string("nro --icon=") + data_ + "icon.jpg --nacp=" + data_ +
                       "control.nacp --romfs=" + data_ + "romfs.bin --build-id=" + kBuildIdHex,
                   data_ + "exefs/main.nro");
    uint32_t total = get32(f, 0x18);
    // The asset header takes 0x38 bytes after the image; a larger file proves that asset content
    // follows it.
    ASSERT_GT(f.size(), total + 0x38u);
    ASSERT_EQ(memcmp(&f[total], "ASET", 4), 0);
    KivModInfo m = info_for(f, true, base());
    std::string log;
    ASSERT_EQ(load(m, &log), 0) << log;
    const uint8_t *mem = g_mem + m.base;
    EXPECT_EQ(memcmp(mem, f.data(), total), 0);
    // In the file the assets start right at total, so zeros here show that they were not copied
    // over the bss.
    for (uint64_t i = total; i < m.size; i++)
        ASSERT_EQ(mem[i], 0) << "byte " << i;
    // The text after the header and the read-only segment are the program's own bytes.
    const Bytes flat = get_bytes(kFlat);
    // The first 0x80 bytes hold the NRO header in memory, so they are left out. The lengths and
    // the 0x1000 offset follow the guest program's layout and must change with it.
    EXPECT_EQ(memcmp(mem + 0x80, flat.data() + 0x80, 0x300), 0);
    EXPECT_EQ(memcmp(mem + m.ro_off, flat.data() + 0x1000, 0x1C3), 0);
    expect_block(m.base, MS_CODE, PERM_RX, "text");
    expect_block(m.base + m.ro_off, MS_CODE, PERM_R, "read-only");
    expect_block(m.base + m.data_off, MS_CODEDATA, PERM_RW, "data");
}

TEST_F(ExeLoader, FoundInTheDataFolderRootToo)
{
    // This test writes nothing to exefs, so the load has to find the file one level up.
    Bytes f = pack(std::string("nso --build-id=") + kBuildIdHex, data_ + "main");
    std::string log;
    EXPECT_EQ(load(info_for(f, false, base()), &log), 0) << log;
}

TEST_F(ExeLoader, RefusedFilesGiveTheirMessage)
{
    // Uncompressed and fully hashed, so one flipped byte reaches the hash check. The templates
    // have names of their own, and each case writes a changed copy under the name the loader looks
    // for.
    const Bytes nso = pack(std::string("nso --compress= --hash=trd --build-id=") + kBuildIdHex,
                           data_ + "plain.nso");
    // Without hashes, the broken compressed size can only show up as a decompression failure.
    const Bytes lz4 =
        pack(std::string("nso --compress=t --hash= --build-id=") + kBuildIdHex, data_ + "lz4.nso");
    const Bytes nro = pack(std::string("nro --build-id=") + kBuildIdHex, data_ + "plain.nro");
    const std::string path = data_ + "exefs/main";
    struct Case {
        const char *name;
        Bytes file; // empty: no file at all
        bool nro;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*damage)(Bytes &, KivModInfo &);
        std::string log;
    };
    auto none = [](Bytes &, KivModInfo &) {};
    // The build_id case flips byte 31, beyond the eight bytes spelled in hex, so it shows that all
    // 32 are compared. The truncated case keeps 0x10 bytes of segment 1. In module_too_small the
    // module ends where data begins, so segments 0 and 1 still fit and segment 2 is the one
    // refused.
    const Case cases[] = {
        {"missing", {}, false, none, "Cannot find module main in " + data_ + "exefs/\n"},
        {"build_id", nso, false, [](Bytes &, KivModInfo &m) { m.build_id[31] ^= 1; },
         "WARNING: module main is not the one that was recompiled (different build id).\n"},
        {"bad_hash", nso, false, [](Bytes &f, KivModInfo &) { f[get32(f, 0x20) + 5] ^= 0xFF; },
         "main: segment 1 SHA-256 mismatch\n"},
        {"truncated", nso, false, [](Bytes &f, KivModInfo &) { f.resize(get32(f, 0x20) + 0x10); },
         "main: segment 1 lies outside the file or the module\n"},
        {"module_too_small", nso, false, [](Bytes &, KivModInfo &m) { m.size = m.data_off; },
         "main: segment 2 lies outside the file or the module\n"},
        {"short_header", nso, false, [](Bytes &f, KivModInfo &) { f.resize(0xFF); },
         path + ": unknown format\n"},
        {"lz4_corrupt", lz4, false, [](Bytes &f, KivModInfo &) { put32(f, 0x60, 0x10); },
         "LZ4 failed in main\n"},
        {"unmappable", nso, false, [](Bytes &, KivModInfo &m) { m.base = 0; },
         "could not map main at 0\n"},
        {"nro_short", nro, true, [](Bytes &f, KivModInfo &) { f.resize(0x7F); },
         "main: missing or truncated NRO0 header\n"},
        {"nro_ro_gap", nro, true,
         [](Bytes &f, KivModInfo &) { put32(f, 0x28, get32(f, 0x28) + 4); },
         "main: invalid or unsupported NRO layout\n"},
        {"nro_compressed", nro, true, [](Bytes &f, KivModInfo &) { put32(f, 0x1C, 2); },
         "main: invalid or unsupported NRO layout\n"},
        {"nro_bss_past_module", nro, true,
         [](Bytes &, KivModInfo &m) { m.size = m.data_off + m.data_size; },
         "main: invalid or unsupported NRO layout\n"},
        {"nro_build_id", nro, true, [](Bytes &, KivModInfo &m) { m.build_id[0] ^= 1; },
         "WARNING: module main is not the NRO that was recompiled (different build id or "
         "layout).\n"},
        {"nro_layout_changed", nro, true, [](Bytes &, KivModInfo &m) { m.data_size += 0x1000; },
         "WARNING: module main is not the NRO that was recompiled (different build id or "
         "layout).\n"},
    };
    for (const Case &c : cases) {
        // Both names are cleared, or the loader could pick up the file of the case before.
        fs::remove(path);
        fs::remove(path + ".nro");
        KivModInfo m = {};
        Bytes f = c.file;
        if (!f.empty()) {
            // The record is taken from the intact file first; damage then makes the file and the
            // record disagree.
            m = info_for(f, c.nro, base());
            c.damage(f, m);
            write_bytes(c.nro ? path + ".nro" : path, f);
        } else {
            // With no header to read, the record is filled in by hand.
            m.name = "main";
            m.base = base();
            m.size = 0x4000;
        }
        std::string log;
        // Non-fatal checks, so one wrong message does not hide the cases after it.
        EXPECT_EQ(load(m, &log), -1) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
    }
}

} // namespace
