// The executable formats: NSO segments compressed or not and hashed or not, the NSO and
// NRO header checks, NRO assets, the module-image layout rules and the NPDM reader.
// NSO images are compared with llvm-objcopy's flat binary of the same ELF.
#include <string.h>

#include "nx/loader/fixture.h"
#include "nx/loader/formats.h"
#include "nx/loader/program.h"

namespace {

// Keeps everything up to and including the last slash of the readelf path and appends name.
// Without a slash, rfind gives npos, npos + 1 is 0, and the bare name comes back. fx::run spawns
// without a PATH search, so a bare name would be looked up in the current folder.
std::string tool_beside_readelf(const char *name)
{
    std::string r = TROQ_LLVM_READELF;
    return r.substr(0, r.rfind('/') + 1) + name;
}

// The flat image of the ELF as llvm-objcopy lays it out from address 0 (bss excluded).
const fx::Bytes &objcopy_image()
{
    // The lambda runs once per process and the tests share the result by reference. Inside it only
    // EXPECT can be used, because a fatal ASSERT needs a function that returns void.
    static fx::Bytes image = [] {
        std::string out, bin = fx::path("prog.bin");
        EXPECT_EQ(
            fx::run({tool_beside_readelf("llvm-objcopy"), "-O", "binary", fx::elf(), bin}, &out), 0)
            << out;
        return get_bytes(bin);
    }();
    return image;
}

// Outcome of one load. When rc is 0 the caller has to release m with kiv_free_module; error is
// then empty, since the buffer is copied only for a nonzero rc.
struct Loaded {
    int rc;
    std::string error;
    KivModuleImage m;
};

// Goes through a real file because the loader takes a path. Calls with the default name overwrite
// the same t.nso, so a case must not count on an earlier file. Nothing here sets l.m before the
// call, so whatever the caller finds in it is the loader's work.
Loaded load_nso_bytes(const fx::Bytes &file, const char *name = "t.nso")
{
    std::string p = fx::path(name);
    // A failed ASSERT in fx::write returns from that helper only, so the load below would still
    // run and report its own error.
    fx::write(p, file);
    Loaded l;
    // A loader that fails without writing a message shows up as "unset" in the comparison instead
    // of as stray bytes.
    char err[256] = "unset";
    l.rc = kiv_load_nso(p.c_str(), nullptr, &l.m, err, sizeof err);
    l.error = l.rc ? err : "";
    return l;
}

TEST(NsoFormat, SegmentsCompressedOrNotAndHashedOrNotRead)
{
    const fx::Bytes &want = objcopy_image();
    ASSERT_FALSE(want.empty());
    // The letters t, r and d pick the text, read-only and data segments for each option. An empty
    // string still passes the option, with no segment chosen. Whatever the mix, the loaded image
    // must be the same.
    struct Case {
        const char *name, *compress, *hash;
    } cases[] = {
        {"plain", "", ""},     {"all", "trd", "trd"},    {"text-only", "t", "t"},
        {"ro-data", "rd", ""}, {"hash-only", "", "trd"}, {"mixed", "td", "r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out =
            fx::pack("nso", fx::elf(), fx::path(std::string(c.name) + ".nso"),
                     {std::string("--compress=") + c.compress, std::string("--hash=") + c.hash});
        fx::Bytes file = get_bytes(out);
        Loaded l = load_nso_bytes(file);
        ASSERT_EQ(l.rc, 0) << l.error;
        // The loaded image may run beyond objcopy's output. The sizes are checked first so that
        // memcmp stays inside the image, and the loop below then requires the extra bytes to be
        // zero.
        ASSERT_GE(l.m.image_size, want.size());
        EXPECT_EQ(0, memcmp(l.m.image, want.data(), want.size()));
        for (uint64_t i = want.size(); i < l.m.image_size; i++)
            ASSERT_EQ(l.m.image[i], 0) << i;
        EXPECT_STREQ(l.m.name, "t.nso");
        // The module's build id is the 32 bytes at offset 0x40 of the file header, taken over
        // unchanged.
        EXPECT_EQ(0, memcmp(l.m.build_id, file.data() + 0x40, 32));
        // The module size is a whole number of 0x1000-byte pages and leaves room for the bss after
        // the image.
        EXPECT_EQ(l.m.size % 0x1000, 0u);
        EXPECT_GE(l.m.size, l.m.image_size + l.m.bss);
        kiv_free_module(&l.m);
    }
}

// Rewrites fields of a packed NSO and expects the reader's verdict.
TEST(NsoFormat, HeaderAndSegmentFaults)
{
    // Three bases keep the faults apart. plain is stored uncompressed with hashes, so hash and
    // stored-length edits are noticed; packed is compressed without hashes, so edits reach the LZ4
    // checks; bare has neither, so its read-only size can be set to 0 without a hash mismatch
    // getting in the way.
    fx::Bytes plain =
        get_bytes(fx::pack("nso", fx::elf(), fx::path("plain.nso"), {"--compress=", "--hash=trd"}));
    fx::Bytes packed =
        get_bytes(fx::pack("nso", fx::elf(), fx::path("all.nso"), {"--compress=trd", "--hash="}));
    fx::Bytes bare =
        get_bytes(fx::pack("nso", fx::elf(), fx::path("bare.nso"), {"--compress=", "--hash="}));
    // The edits index the header directly, up to b[0xE0 + 31], which is byte 0xFF, so a shorter
    // file would be written out of bounds.
    ASSERT_GE(plain.size(), 0x100u);
    // Each edit breaks one rule, mostly by the smallest step. "short" leaves 0xFF bytes of a
    // 0x100-byte header; "stored short" makes the stored text size one less than its memory size,
    // while four more is accepted; "data over ro" starts data 0x10 bytes before read-only data
    // ends. "bad hash unchecked" loads because packed asks for no hash check, and "empty ro in
    // text" loads because an empty segment cannot overlap.
    struct Case {
        const char *name;
        const fx::Bytes *base;
        // A plain function pointer, so the lambdas in the table cannot capture anything; they work
        // only on the bytes passed in.
        void (*edit)(fx::Bytes &);
        const char *error; // null: loads
    } cases[] = {
        {"short", &plain, [](fx::Bytes &b) { b.resize(0xFF); },
         "NSO: missing or truncated NSO0 header"},
        {"magic", &plain, [](fx::Bytes &b) { b[3] = '1'; },
         "NSO: missing or truncated NSO0 header"},
        {"truncated data", &plain, [](fx::Bytes &b) { b.resize(b.size() - 1); },
         "NSO: segment exceeds file"},
        {"offset past file", &plain, [](fx::Bytes &b) { put32(b, 0x20, 0xFFFFFFF0); },
         "NSO: segment exceeds file"},
        {"stored short", &plain, [](fx::Bytes &b) { put32(b, 0x60, get32(b, 0x18) - 1); },
         "NSO: uncompressed segment is too short"},
        {"stored long", &plain, [](fx::Bytes &b) { put32(b, 0x60, get32(b, 0x18) + 4); }, nullptr},
        {"bad text hash", &plain, [](fx::Bytes &b) { b[0xA0] ^= 1; },
         "NSO: segment SHA-256 mismatch"},
        {"bad data hash", &plain, [](fx::Bytes &b) { b[0xE0 + 31] ^= 0x80; },
         "NSO: segment SHA-256 mismatch"},
        {"bad hash unchecked", &packed, [](fx::Bytes &b) { b[0xA0] ^= 1; }, nullptr},
        {"ro inside text", &plain, [](fx::Bytes &b) { put32(b, 0x24, 0x40); },
         "module: segments overlap"},
        {"data over ro", &plain,
         [](fx::Bytes &b) { put32(b, 0x34, get32(b, 0x24) + get32(b, 0x28) - 0x10); },
         "module: segments overlap"},
        {"empty ro in text", &bare, [](fx::Bytes &b) { put32(b, 0x24, 0x40), put32(b, 0x28, 0); },
         nullptr},
        {"text past image", &plain, [](fx::Bytes &b) { put32(b, 0x14, 0x100000); },
         "module: segment exceeds image"},
        {"corrupt lz4", &packed, [](fx::Bytes &b) { put32(b, 0x60, 1); }, "LZ4: corrupt segment"},
        {"short lz4", &packed, [](fx::Bytes &b) { put32(b, 0x38, get32(b, 0x38) + 16); },
         "LZ4: decompressed length differs from segment header"},
        {"huge lz4", &packed, [](fx::Bytes &b) { put32(b, 0x38, 0x7E000001); },
         "LZ4: segment too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Edits a copy, because several cases share one base and must each start from the
        // unmodified file.
        fx::Bytes b = *c.base;
        c.edit(b);
        Loaded l = load_nso_bytes(b);
        if (c.error) {
            EXPECT_EQ(l.rc, -1);
            EXPECT_EQ(l.error, c.error);
            // The failure path has no kiv_free_module call, so a failed load must not leave an
            // allocation behind in the module.
            KivModuleImage zero{};
            EXPECT_EQ(0, memcmp(&l.m, &zero, sizeof zero))
                << "a failed load leaves the module zeroed";
        } else {
            EXPECT_EQ(l.rc, 0) << l.error;
            kiv_free_module(&l.m);
        }
    }
}

TEST(NsoFormat, ErrorBufferIsCutAndTerminated)
{
    fx::Bytes b(0x10, 0);
    std::string p = fx::path("short.nso");
    fx::write(p, b);
    KivModuleImage m;
    char err[8];
    // The filler makes it visible which bytes the loader wrote and which it left alone.
    memset(err, 'x', sizeof err);
    // A size of 5 leaves room for four characters and the terminator, so the message is cut to
    // "NSO:" in err[0] to err[4] and err[5] keeps its filler.
    EXPECT_EQ(kiv_load_nso(p.c_str(), nullptr, &m, err, 5), -1);
    EXPECT_STREQ(err, "NSO:");
    EXPECT_EQ(err[5], 'x');
    err[0] = 'y';
    // With size 0 not even a terminator may be written, so the 'y' has to survive. The next call
    // pairs a null buffer with a nonzero size, which must still fail normally instead of writing
    // through the pointer.
    EXPECT_EQ(kiv_load_nso(p.c_str(), nullptr, &m, err, 0), -1);
    EXPECT_EQ(err[0], 'y');
    EXPECT_EQ(kiv_load_nso(p.c_str(), nullptr, &m, nullptr, 100), -1);
    char full[128];
    EXPECT_EQ(kiv_load_nso(nullptr, nullptr, &m, full, sizeof full), -1);
    EXPECT_STREQ(full, "NSO: missing path");
    EXPECT_EQ(kiv_load_nso(p.c_str(), nullptr, nullptr, full, sizeof full), -1);
    EXPECT_STREQ(full, "NSO: missing output");
    EXPECT_EQ(kiv_load_nso(fx::path("absent.nso").c_str(), nullptr, &m, full, sizeof full), -1);
    EXPECT_STREQ(full, "loader: cannot open input file");
}

// A minimal NRO: image of 0x100 bytes (text 0x80, read-only 0x40, data 0x40), no MOD0.
fx::Bytes small_nro()
{
    // The segments follow one another without a gap: text from 0 to 0x80, read-only data from 0x80
    // to 0xC0, data from 0xC0 to 0x100, the declared image size. The text offset at 0x20 stays
    // zero. Changing one of these fields alone breaks the layout, which the cases below make use
    // of.
    fx::Bytes b(0x100, 0);
    memcpy(&b[0x10], "NRO0", 4);
    put32(b, 0x18, 0x100);
    put32(b, 0x24, 0x80);
    put32(b, 0x28, 0x80);
    put32(b, 0x2C, 0x40);
    put32(b, 0x30, 0xC0);
    put32(b, 0x34, 0x40);
    put32(b, 0x38, 0x10);
    return b;
}

// Builds an asset section of total bytes whose pairs are, in order, icon, NACP and RomFS. Pair i
// has its offset at 0x08 + 0x10 * i and its size 8 bytes later, so the NACP pair sits at 0x18 and
// 0x20 and the third ends at 0x38, the header length. Offsets count from the start of the section.
// total must be large enough for the pairs given.
fx::Bytes aset(uint64_t total, std::initializer_list<std::pair<uint64_t, uint64_t>> assets)
{
    fx::Bytes a(total, 0);
    memcpy(a.data(), "ASET", 4);
    int i = 0;
    for (auto [off, size] : assets) {
        put64(a, 0x08 + 0x10 * i, off);
        put64(a, 0x10 + 0x10 * i, size);
        i++;
    }
    return a;
}

TEST(NroFormat, HeaderLayoutAndAssets)
{
    // nacp_off counts from the start of the image, unlike the offset in the asset header: 0x100 of
    // image plus 0x38 gives 0x138. Both NACP fields matter only for files that load.
    struct Case {
        const char *name;
        fx::Bytes file;
        const char *error;
        uint64_t nacp_off = 0, nacp_size = 0;
    };
    // Takes b by value, as edit does, so base stays intact for the other cases.
    auto with = [](fx::Bytes b, const fx::Bytes &tail) {
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    auto edit = [](fx::Bytes b, size_t off, uint32_t v) {
        put32(b, off, v);
        return b;
    };
    fx::Bytes base = small_nro();
    // The cases sit on both sides of each limit. In a 0x40-byte asset section, a NACP at 0x38 with
    // 8 bytes ends exactly at the end and loads; 9 bytes or an offset of 0x37, inside the header,
    // fail. For RomFS, UINT64_MAX + 2 wraps to 1, so a bounds check that simply adds offset and
    // size would let it through. Trailing bytes that do not start with the ASET magic are ignored,
    // not rejected.
    std::vector<Case> cases = {
        {"plain", base, nullptr, 0, 0},
        {"three bytes after image", with(base, {'A', 'S', 'E'}), nullptr, 0, 0},
        {"other magic", with(base, fx::Bytes(0x40, 'x')), nullptr, 0, 0},
        {"short", fx::Bytes(base.begin(), base.begin() + 0x7F),
         "NRO: missing or truncated NRO0 header"},
        {"magic", edit(base, 0x10, 0), "NRO: missing or truncated NRO0 header"},
        {"compressed", edit(base, 0x1C, 2), "NRO: compressed images are not supported"},
        {"image past file", edit(base, 0x18, 0x101), "NRO: declared image exceeds file"},
        {"image below header", edit(base, 0x18, 0x7F), "NRO: declared image exceeds file"},
        {"text 0x7f", edit(edit(base, 0x24, 0x7F), 0x28, 0x7F),
         "NRO: segments must be contiguous and cover the declared image"},
        {"ro gap", edit(base, 0x28, 0x84),
         "NRO: segments must be contiguous and cover the declared image"},
        {"text offset", edit(base, 0x20, 4),
         "NRO: segments must be contiguous and cover the declared image"},
        {"data short", edit(base, 0x34, 0x3C),
         "NRO: segments must be contiguous and cover the declared image"},
        {"aset 0x37", with(base, aset(0x37, {})), "NRO: truncated ASET header"},
        {"aset empty", with(base, aset(0x38, {})), nullptr, 0, 0},
        {"nacp at 0x37", with(base, aset(0x40, {{0, 0}, {0x37, 1}})),
         "NRO: asset exceeds ASET data"},
        {"nacp at 0x38", with(base, aset(0x40, {{0, 0}, {0x38, 8}})), nullptr, 0x138, 8},
        {"nacp past end", with(base, aset(0x40, {{0, 0}, {0x38, 9}})),
         "NRO: asset exceeds ASET data"},
        {"icon huge", with(base, aset(0x40, {{0x38, UINT64_MAX}})), "NRO: asset exceeds ASET data"},
        {"romfs wraps", with(base, aset(0x40, {{0, 0}, {0, 0}, {UINT64_MAX, 2}})),
         "NRO: asset exceeds ASET data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = fx::path("t.nro");
        fx::write(p, c.file);
        KivModuleImage m;
        char err[256] = "";
        int rc = kiv_load_nro(p.c_str(), &m, err, sizeof err);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
            continue;
        }
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(m.is_nro, 1);
        // An NRO module is called "main" whatever its file name, whereas the NSO test gets the
        // file's own name.
        EXPECT_STREQ(m.name, "main");
        EXPECT_EQ(m.image_size, 0x100u);
        // The 0x100-byte image takes up one whole 0x1000-byte page.
        EXPECT_EQ(m.size, 0x1000u);
        EXPECT_EQ(m.has_mod0, 0);
        EXPECT_EQ(m.nacp_size, c.nacp_size);
        if (c.nacp_size) {
            // The asset is not a separate copy: it lies in the same buffer, behind the image, so
            // it has to be checked before the module is freed.
            EXPECT_EQ(m.nacp_data, m.image + c.nacp_off);
        }
        kiv_free_module(&m);
    }
}

TEST(NroFormat, PackedProgramWithAssetsReads)
{
    // Each asset has its own size and content, so a mix-up between them would fail a size or byte
    // comparison.
    fx::Bytes icon(0x21, 0x11), nacp(0x4000, 0), romfs(0x300, 0x33);
    memcpy(nacp.data(), "Test Title", 10);
    fx::write(fx::path("icon.bin"), icon);
    fx::write(fx::path("control.bin"), nacp);
    fx::write(fx::path("romfs.bin"), romfs);
    std::string p = fx::pack("nro", fx::elf(), fx::path("prog.nro"),
                             {"--icon=" + fx::path("icon.bin"), "--nacp=" + fx::path("control.bin"),
                              "--romfs=" + fx::path("romfs.bin")});
    fx::Bytes file = get_bytes(p);
    KivModuleImage m;
    char err[256] = "";
    ASSERT_EQ(kiv_load_nro(p.c_str(), &m, err, sizeof err), 0) << err;
    EXPECT_EQ(m.has_mod0, 1);
    EXPECT_EQ(m.text_off, 0u);
    // Text starts at 0, read-only data follows it directly, and data ends where the image ends.
    EXPECT_EQ(m.ro_off, m.text_size);
    EXPECT_EQ(m.data_off + m.data_size, m.image_size);
    ASSERT_EQ(m.nro_asset, m.image + m.image_size);
    EXPECT_EQ(m.nro_asset_size, file.size() - m.image_size);
    // ASSERT rather than EXPECT, here and for RomFS: with a wrong size the memcmp that follows
    // could read past the asset.
    ASSERT_EQ(m.nacp_size, nacp.size());
    EXPECT_EQ(0, memcmp(m.nacp_data, nacp.data(), nacp.size()));
    ASSERT_EQ(m.romfs_size, romfs.size());
    EXPECT_EQ(0, memcmp(m.romfs_data, romfs.data(), romfs.size()));
    // The image is the ELF as linked, its text, read-only data and data where objcopy puts them.
    const fx::Bytes &want = objcopy_image();
    // The first 0x80 bytes are left out because the NRO header occupies them in the packed file.
    EXPECT_EQ(0, memcmp(m.image + 0x80, want.data() + 0x80, want.size() - 0x80));
    kiv_free_module(&m);
}

TEST(ModuleLayout, SegmentRulesAndModuleSize)
{
    // The layout lists offset and size for text, read-only data and data, then the bss size. The
    // module size is image plus bss, rounded up to a page: 0x1234 + 0x10 = 0x1244 becomes 0x2000,
    // while 0x2FF0 + 0x10 is already 0x3000 and stays. In "size overflow" 0xFFFFFFFFFFFFF000 +
    // 0x1000 wraps to exactly 0, and in "size wraps" the sum comes out as the plausible
    // 0xFFFFFFF9; both must be refused.
    struct Case {
        const char *name;
        KivLayout l;
        uint64_t image_size;
        const char *error;
        uint64_t module_size = 0;
    } cases[] = {
        {"rounded", {0, 0x1000, 0x1000, 0x200, 0x1200, 0x34, 0x10}, 0x1234, nullptr, 0x2000},
        {"page exact", {0, 0x1000, 0x1000, 0x1000, 0x2000, 0xFF0, 0x10}, 0x2FF0, nullptr, 0x3000},
        {"text over ro",
         {0, 0x1000, 0x800, 0x1000, 0x1800, 0, 0},
         0x1800,
         "module: segments overlap"},
        {"empty ro inside text", {0, 0x1000, 0x800, 0, 0x1000, 0x10, 0}, 0x1010, nullptr, 0x2000},
        {"ro past image",
         {0, 0x1000, 0x1000, 0x1001, 0x2000, 0, 0},
         0x2000,
         "module: segment exceeds image"},
        {"data past image",
         {0, 0x100, 0x100, 0x100, 0x200, 0x101, 0},
         0x300,
         "module: segment exceeds image"},
        {"data over text",
         {0, 0x100, 0x100, 0x100, 0x80, 0x10, 0},
         0x300,
         "module: segments overlap"},
        {"empty data in ro", {0, 0x100, 0x100, 0x100, 0x180, 0, 0}, 0x300, nullptr, 0x1000},
        {"size overflow",
         {0, 0, 0, 0, 0, 0, 0x1000},
         0xFFFFFFFFFFFFF000ull,
         "module: address size overflow"},
        {"size wraps",
         {0, 0, 0, 0, 0, 0, 0xFFFFFFFF},
         UINT64_MAX - 5,
         "module: address size overflow"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t size = 0;
        char err[128] = "";
        int rc = kiv_image_layout(&c.l, c.image_size, &size, err, sizeof err);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
        } else {
            EXPECT_EQ(rc, 0) << err;
            EXPECT_EQ(size, c.module_size);
        }
    }
}

// A META record of `total` bytes; the fields are written into a whole record first so that
// a truncated one is a cut copy rather than a write past its end.
fx::Bytes meta(uint8_t flags, uint32_t stack, uint32_t aci_off, uint32_t aci_size,
               size_t total = 0xC0)
{
    fx::Bytes b(total > 0xC0 ? total : 0xC0, 0);
    memcpy(b.data(), "META", 4);
    b[0x0C] = flags;
    b[0x0E] = 49;
    b[0x0F] = 2;
    put32(b, 0x1C, stack);
    // Fills all 16 bytes of the name field with no terminator, so the parser has to add one for
    // the string comparison to hold.
    memcpy(&b[0x20], "ProgramNameIs16B", 16);
    put32(b, 0x70, aci_off);
    put32(b, 0x74, aci_size);
    // Writes the ACI0 header only if its 0x18 bytes fit in total; an offset of 0 means there is
    // none. At 0xB0 in a 0xC0-byte record it would end at 0xC8, so it is left out and the parser
    // has to refuse the offset.
    if (aci_off && aci_off + 0x18 <= total) {
        memcpy(&b[aci_off], "ACI0", 4);
        put64(b, aci_off + 0x10, 0x0100ABCD00010000ull);
    }
    b.resize(total);
    return b;
}

TEST(NpdmFormat, ParseCases)
{
    // def is expected when the descriptor supplies no title id, game when it is read from the ACI0
    // header that meta writes.
    const uint64_t def = KIV_DEFAULT_TITLE_ID, game = 0x0100ABCD00010000ull;
    struct Case {
        const char *name;
        fx::Bytes data;
        const char *error;
        uint64_t title = 0;
        uint32_t stack = 0, aspace = 0;
        int is64 = 0;
        const char *prog_name = nullptr;
    };
    auto edit = [](fx::Bytes b, size_t off, uint32_t v) {
        put32(b, off, v);
        return b;
    };
    // Bit 0 of the flags gives is64 and the bits above it aspace: 0x07 gives 1 and 3, 0x04 gives 0
    // and 2. Input without the META magic, even empty, yields defaults, but a record that has the
    // magic and is cut short is an error. A stack of 0 becomes 0x100000. An ACI0 size of 0 is
    // accepted while 16 is too small, and 0x80 + 0x41 is one byte past the 0xC0-byte record. An
    // empty ACID region may have any offset.
    std::vector<Case> cases = {
        {"empty", {}, nullptr, def, 0x100000, 3, 1, "Application"},
        {"other magic", fx::Bytes{'X', 'X', 'X', 'X', 0, 0}, nullptr, def, 0x100000, 3, 1,
         "Application"},
        {"three bytes", fx::Bytes{'M', 'E', 'T'}, nullptr, def, 0x100000, 3, 1, "Application"},
        {"truncated", meta(1, 0, 0, 0, 104), "NPDM: truncated META header"},
        {"full", meta(0x07, 0x40000, 0x80, 0x40), nullptr, game, 0x40000, 3, 1, "ProgramNameIs16B"},
        {"stack 0", meta(0x07, 0, 0x80, 0x40), nullptr, game, 0x100000, 3, 1, "ProgramNameIs16B"},
        {"32-bit", meta(0x04, 0x1000, 0x80, 0x40), nullptr, game, 0x1000, 2, 0, "ProgramNameIs16B"},
        {"no aci0", meta(0x01, 0, 0, 0), nullptr, def, 0x100000, 0, 1, "ProgramNameIs16B"},
        {"aci0 size 0", meta(0x01, 0, 0x80, 0), nullptr, game, 0x100000, 0, 1, "ProgramNameIs16B"},
        {"aci0 size 16", meta(0x01, 0, 0x80, 16), "NPDM: invalid ACI0 header"},
        {"aci0 magic", edit(meta(0x01, 0, 0x80, 0x40), 0x80, 0), "NPDM: invalid ACI0 header"},
        {"aci0 near end", meta(0x01, 0, 0xB0, 0, 0xC0), "NPDM: invalid ACI0 header"},
        {"aci0 past file", meta(0x01, 0, 0x80, 0x41), "NPDM: access-control region exceeds file"},
        {"acid past file", edit(edit(meta(0x01, 0, 0x80, 0x40), 0x78, 0xBF), 0x7C, 2),
         "NPDM: access-control region exceeds file"},
        {"acid empty anywhere", edit(meta(0x01, 0, 0x80, 0x40), 0x78, 0xFFFFFFFF), nullptr, game,
         0x100000, 0, 1, "ProgramNameIs16B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivNpdm n;
        char err[128] = "";
        // Empty input is passed as a null pointer with length 0, which is valid and gives the
        // defaults. Null with a nonzero length is an error, checked after the loop.
        int rc = kiv_parse_npdm(c.data.empty() ? nullptr : c.data.data(), c.data.size(), &n, err,
                                sizeof err);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
            KivNpdm zero;
            // memset also clears any padding, which the memcmp over the whole struct compares too.
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(0, memcmp(&n, &zero, sizeof n));
            continue;
        }
        ASSERT_EQ(rc, 0) << err;
        EXPECT_EQ(n.title_id, c.title);
        EXPECT_EQ(n.stack, c.stack);
        EXPECT_EQ(n.aspace, c.aspace);
        EXPECT_EQ(n.is64, c.is64);
        EXPECT_STREQ(n.name, c.prog_name);
    }
    char err[64];
    // Both pointers are null here, so the message also fixes the order: the output is checked
    // before the input.
    EXPECT_EQ(kiv_parse_npdm(nullptr, 4, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "NPDM: missing output");
    KivNpdm n;
    EXPECT_EQ(kiv_parse_npdm(nullptr, 4, &n, err, sizeof err), -1);
    EXPECT_STREQ(err, "NPDM: missing input bytes");
}

TEST(NpdmFormat, PackerDescriptorRoundTrips)
{
    // The empty input name makes fx::pack leave that argument out, since the descriptor is built
    // from options alone. The test also covers priority and core, which the cases above do not
    // compare.
    std::string p = fx::pack("npdm", "", fx::path("main.npdm"),
                             {"--title-id=0100ABCD00010000", "--32", "--aspace=2", "--prio=50",
                              "--core=1", "--stack=0x8000", "--name=Game"});
    fx::Bytes b = get_bytes(p);
    KivNpdm n;
    char err[64] = "";
    ASSERT_EQ(kiv_parse_npdm(b.data(), b.size(), &n, err, sizeof err), 0) << err;
    EXPECT_EQ(n.title_id, 0x0100ABCD00010000ull);
    EXPECT_EQ(n.is64, 0);
    EXPECT_EQ(n.aspace, 2u);
    EXPECT_EQ(n.prio, 50u);
    EXPECT_EQ(n.core, 1u);
    EXPECT_EQ(n.stack, 0x8000u);
    EXPECT_STREQ(n.name, "Game");
}

} // namespace
