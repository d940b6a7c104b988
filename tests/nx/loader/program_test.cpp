// The program reader: how an input folder or NRO becomes a program (where the ExeFS, the
// root, the NACP and the RomFS are found), the load order and placement of the modules,
// the 32/64-bit choice the NPDM makes, the descriptor-only query, and failures that leave
// nothing behind.
#include <string.h>

#include <functional>

#include "nx/loader/fixture.h"
#include "nx/loader/program.h"

namespace {

// An uncompressed NSO whose segments follow each other from 0; `image` (zero-padded)
// gives their bytes.
fx::Bytes nso(uint32_t text, uint32_t ro, uint32_t data, uint32_t bss, fx::Bytes image = {})
{
    // The sum is taken in size_t, so on a 64-bit host large 32-bit sizes cannot wrap. An image
    // longer than the three segments is cut, so the bytes after the header match the sizes written
    // into it.
    image.resize((size_t)text + ro + data, 0);
    fx::Bytes f(0x100, 0);
    memcpy(f.data(), "NSO0", 4);
    const uint32_t size[3] = {text, ro, data};
    uint32_t at = 0;
    for (int i = 0; i < 3; i++) {
        // Each record holds file offset, memory offset and size, and the file offset runs 0x100
        // ahead because the header comes first. With three segments of 0x1000, data gets file
        // offset 0x2100 and memory offset 0x2000. The size is repeated in the table at 0x60
        // because nothing is compressed.
        put32(f, 0x10 + 0x10 * i, 0x100 + at);
        put32(f, 0x14 + 0x10 * i, at);
        put32(f, 0x18 + 0x10 * i, size[i]);
        put32(f, 0x60 + 4 * i, size[i]);
        at += size[i];
    }
    // The bss size fills the fourth word of the data record, at 0x30 + 0xC. It adds to the
    // module's size in memory but no bytes to the file.
    put32(f, 0x3C, bss);
    f.insert(f.end(), image.begin(), image.end());
    return f;
}

// A 32-bit module image: MOD0 at 0x10, a dynamic table of 8-byte entries at 0x40 naming
// one Thumb function symbol "f" at 0x21. Read with 64-bit records it has no symbols.
fx::Bytes arm32_image()
{
    fx::Bytes b(0x1000, 0);
    // The word at offset 4 of the image leads the reader to MOD0. The offsets inside MOD0 count
    // from its own start, which is why 0x10 is subtracted from each of them below.
    put32(b, 4, 0x10);
    memcpy(&b[0x10], "MOD0", 4);
    put32(b, 0x14, 0x40 - 0x10);   // dynamic
    put32(b, 0x18, 0x1000 - 0x10); // bss start
    put32(b, 0x1C, 0x1000 - 0x10); // bss end
    // Pairs of tag and value: symbol table at 0x80, string table at 0xA0, string table size 3,
    // then the end marker. Read as 64-bit, the first pair merges into the single tag 0x8000000006,
    // which matches no known tag, so no symbol table is found.
    const uint32_t dyn[] = {6, 0x80, 5, 0xA0, 10, 3, 0, 0};
    for (int i = 0; i < 8; i++)
        put32(b, 0x40 + 4 * i, dyn[i]);
    // Symbol 0 at 0x80 stays zero, as ELF requires, so "f" is the second 16-byte record, at 0x90.
    // Its name is offset 1 in the string table, since byte 0 there is the empty name. The two
    // records end exactly where the strings begin, at 0xA0.
    put32(b, 0x90, 1);    // name
    put32(b, 0x94, 0x21); // value
    b[0x9C] = 0x12;       // global function
    b[0x9E] = 1;          // section 1
    b[0xA1] = 'f';
    return b;
}

// A name may contain slashes: "order/exefs" creates both levels and returns the inner one, so the
// test then loads "prog/order" itself. Tests share the "prog" folder and need distinct names to
// keep their files apart.
std::string fresh_dir(const std::string &name)
{
    std::string d = fx::path("prog/" + name);
    fx::mkdir_p(d);
    return d;
}

// Frees the program when the scope ends, also when an ASSERT leaves the test early. The destructor
// runs after failed loads too, so the loader must leave p in a state that can be freed. Do not
// copy a Loaded: both copies would free the same pointers.
struct Loaded {
    int rc;
    std::string error;
    KivProgram p;
    ~Loaded() { kiv_free_program(&p); }
};

// Fills a caller's object instead of returning one, so there is a single owner of p. The message
// is kept only on failure; after success error is empty whatever the buffer holds.
void load(const std::string &entry, Loaded *l)
{
    char err[256] = "";
    l->rc = kiv_load_program(entry.c_str(), &l->p, err, sizeof err);
    l->error = l->rc ? err : "";
}

// Compares raw bytes, padding included, so a loader that reset only the fields could still fail
// here. z is cleared with memset for the same reason: an initialiser need not clear padding.
bool zeroed(const KivProgram &p)
{
    KivProgram z;
    memset(&z, 0, sizeof z);
    return memcmp(&p, &z, sizeof z) == 0;
}

TEST(ProgramReader, FindsExefsRootNacpAndRomfs)
{
    struct Case {
        const char *name;
        const char *exefs;              // relative to the input folder ("" for the folder itself)
        std::vector<const char *> dirs; // more folders to create, relative to the input
        bool nacp;
        const char *want_root;  // relative to the input ("." for the input, ".." its parent)
        // Null means that no RomFS may be reported. When both spellings exist, as in the third
        // case, RomFS is expected to win over romfs.
        const char *want_romfs; // relative to the input, or null
    } cases[] = {
        {"exefs subfolder", "exefs", {"romfs"}, true, ".", "romfs"},
        {"ExeFS subfolder", "ExeFS", {}, false, ".", nullptr},
        {"main in the input itself", "", {"romfs", "RomFS"}, true, ".", "RomFS"},
        {"exefs beside a RomFS only", "exefs", {"RomFS"}, false, ".", "RomFS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = fresh_dir(std::string("find-") + c.name);
        // An empty exefs means main lies directly in the input, and the loader must then report
        // the input itself as the ExeFS folder.
        std::string exefs = *c.exefs ? in + "/" + c.exefs : in;
        fx::mkdir_p(exefs);
        fx::write(exefs + "/main", nso(0x1000, 0x1000, 0x1000, 0));
        for (const char *d : c.dirs)
            fx::mkdir_p(in + "/" + d);
        fx::Bytes nacp(0x4000, 0x5A);
        if (c.nacp)
            fx::write(in + "/control.nacp", nacp);
        Loaded l;
        load(in, &l);
        ASSERT_EQ(l.rc, 0) << l.error;
        EXPECT_STREQ(l.p.entry_path, in.c_str());
        EXPECT_STREQ(l.p.exefs_path, exefs.c_str());
        EXPECT_STREQ(l.p.root_path, in.c_str());
        if (c.want_romfs) {
            EXPECT_STREQ(l.p.romfs_path, (in + "/" + c.want_romfs).c_str());
        } else {
            EXPECT_EQ(l.p.romfs_path, nullptr);
        }
        if (c.nacp) {
            ASSERT_EQ(l.p.nacp_size, nacp.size());
            EXPECT_EQ(0, memcmp(l.p.nacp, nacp.data(), nacp.size()));
        } else {
            EXPECT_EQ(l.p.nacp, nullptr);
        }
        ASSERT_EQ(l.p.module_count, 1u);
        EXPECT_STREQ(l.p.modules[0].name, "main");
    }
    {
        SCOPED_TRACE("neither exefs/main nor main");
        std::string in = fresh_dir("find-none");
        fx::mkdir_p(in + "/exefs/main"); // a folder named main is no executable
        fx::write(in + "/exefs/rtld", nso(0x1000, 0, 0, 0));
        Loaded l;
        load(in, &l);
        EXPECT_EQ(l.rc, -1);
        EXPECT_EQ(l.error, "loader: cannot find exefs/main");
        EXPECT_TRUE(zeroed(l.p));
    }
}

TEST(ProgramReader, LoadOrderPlacementAndNpdm)
{
    {
        SCOPED_TRACE("load order, names and 64-bit placement without an NPDM");
        std::string exefs = fresh_dir("order/exefs");
        fx::write(exefs + "/sdk", nso(0x1000, 0, 0, 0));
        fx::write(exefs + "/subsdk1", nso(0x1000, 0x1000, 0x1000, 0));
        fx::write(exefs + "/main", nso(0x1000, 0x1000, 0x1000, 0));
        fx::write(exefs + "/rtld", nso(0x4000, 0x800, 0x800, 0));
        fx::write(exefs + "/other", nso(0x1000, 0, 0, 0)); // not in the load order
        Loaded l;
        load(fx::path("prog/order"), &l);
        ASSERT_EQ(l.rc, 0) << l.error;
        ASSERT_EQ(l.p.module_count, 4u);
        const char *names[] = {"rtld", "main", "subsdk1", "sdk"};
        // Each base is the previous base plus the module's size in whole pages plus one free page.
        // rtld takes 0x5000, so main starts at 0x8000000 + 0x5000 + 0x1000 = 0x8006000; main and
        // subsdk1 take 0x3000 each, giving steps of 0x4000.
        const uint64_t bases[] = {0x8000000, 0x8006000, 0x800A000, 0x800E000};
        for (int i = 0; i < 4; i++) {
            EXPECT_STREQ(l.p.modules[i].name, names[i]);
            EXPECT_EQ(l.p.modules[i].base, bases[i]) << names[i];
            EXPECT_STREQ(l.p.modules[i].path, (exefs + "/" + names[i]).c_str());
        }
        EXPECT_EQ(l.p.modules[0].size, 0x5000u);
        EXPECT_EQ(l.p.npdm_data, nullptr);
        EXPECT_EQ(l.p.npdm.is64, 1);
        EXPECT_EQ(l.p.npdm.title_id, KIV_DEFAULT_TITLE_ID);
        EXPECT_STREQ(l.p.npdm.name, "Application");
    }
    {
        SCOPED_TRACE("a 32-bit NPDM reads 32-bit records and places from 0x200000");
        std::string exefs = fresh_dir("arm32/exefs");
        fx::pack("npdm", "", exefs + "/main.npdm", {"--32", "--title-id=0100ABCD00010000"});
        fx::write(exefs + "/main", nso(0x1000, 0, 0, 0, arm32_image()));
        fx::write(exefs + "/subsdk0", nso(0x1000, 0, 0, 0x1800));
        Loaded l;
        load(fx::path("prog/arm32"), &l);
        ASSERT_EQ(l.rc, 0) << l.error;
        EXPECT_EQ(l.p.npdm.is64, 0);
        EXPECT_EQ(l.p.npdm.title_id, 0x0100ABCD00010000ull);
        ASSERT_NE(l.p.npdm_data, nullptr);
        ASSERT_EQ(l.p.module_count, 2u);
        EXPECT_EQ(l.p.modules[0].base, 0x200000u);
        // main fills 0x1000 and one free page follows, so 0x200000 + 0x2000. The size checked next
        // includes bss: 0x1000 + 0x1800 = 0x2800, rounded up to 0x3000.
        EXPECT_EQ(l.p.modules[1].base, 0x202000u);
        EXPECT_EQ(l.p.modules[1].size, 0x3000u);
        ASSERT_EQ(l.p.modules[0].symbol_count, 1u);
        EXPECT_STREQ(l.p.modules[0].symbols[0].name, "f");
        ASSERT_EQ(l.p.modules[0].function_count, 1u);
        // Bit 0, the Thumb mark, stays in the seed. Code that wants the address has to mask it
        // off.
        EXPECT_EQ(l.p.modules[0].functions[0], 0x21u);
    }
    {
        SCOPED_TRACE("the same module read by itself as 64-bit and as 32-bit");
        // Reuses the file written by the block above, so the two must stay in this order. The
        // descriptor beside it plays no part: the function called decides the record width. With a
        // null name the module is named after its file.
        std::string p = fx::path("prog/arm32/exefs/main");
        KivModuleImage m;
        char err[128] = "";
        ASSERT_EQ(kiv_load_nso(p.c_str(), nullptr, &m, err, sizeof err), 0) << err;
        EXPECT_STREQ(m.name, "main");
        EXPECT_EQ(m.symbol_count, 0u);
        kiv_free_module(&m);
        ASSERT_EQ(kiv_load_nso32(p.c_str(), "x", &m, err, sizeof err), 0) << err;
        EXPECT_EQ(m.symbol_count, 1u);
        kiv_free_module(&m);
    }
    // make receives the input folder itself, so main lies directly in it and no exefs subfolder is
    // involved.
    struct Fail {
        const char *name;
        std::function<void(const std::string &)> make; // fills the ExeFS folder
        const char *error;
    };
    std::vector<Fail> fails = {
        {"32-bit modules past the address space",
         [](const std::string &e) {
             fx::pack("npdm", "", e + "/main.npdm", {"--32"});
             // Placed from 0x200000, the module would end at 0x200000 + 0x1000 + 0x3FE00000 =
             // 0x40001000. The size is in bss, so the file on disk stays small.
             fx::write(e + "/main", nso(0x1000, 0, 0, 0x3FE00000));
         },
         "loader: modules exceed guest address space"},
        {"a bad module fails the program",
         [](const std::string &e) {
             // main is good and comes first in the load order, so it is already loaded when
             // subsdk3 fails. The zeroed check then shows that the partial program was dropped.
             fx::write(e + "/main", nso(0x1000, 0, 0, 0));
             fx::Bytes bad = nso(0x1000, 0, 0, 0);
             // The header takes 0x100 bytes, so only 0x100 of the 0x1000 text bytes remain.
             bad.resize(0x200);
             fx::write(e + "/subsdk3", bad);
         },
         "NSO: segment exceeds file"},
        {"a bad NPDM fails the program",
         [](const std::string &e) {
             fx::write(e + "/main", nso(0x1000, 0, 0, 0));
             fx::write(e + "/main.npdm", fx::Bytes{'M', 'E', 'T', 'A', 0, 0});
         },
         "NPDM: truncated META header"},
        {"a bad MOD0 fails the program",
         [](const std::string &e) {
             fx::Bytes img(0x1000, 0);
             // Only 16 bytes are left between 0xFF0 and the end of the image, enough for the magic
             // and three offsets but not for the whole header.
             put32(img, 4, 0xFF0);
             memcpy(&img[0xFF0], "MOD0", 4);
             fx::write(e + "/main", nso(0x1000, 0, 0, 0, img));
         },
         "MOD0: truncated header"},
    };
    for (const Fail &f : fails) {
        SCOPED_TRACE(f.name);
        std::string in = fresh_dir(std::string("fail-") + f.name);
        f.make(in);
        Loaded l;
        load(in, &l);
        EXPECT_EQ(l.rc, -1);
        EXPECT_EQ(l.error, f.error);
        EXPECT_TRUE(zeroed(l.p));
    }
}

// A link that names itself cannot be asked about (the system answers "too many levels of
// links"), which is how a query fails outright even for root.
TEST(ProgramReader, FailedQueriesAreReported)
{
    // Apart from exefs, these are optional items whose absence is no error, so the loader has to
    // tell "not there" from "could not ask". In the first case a good ExeFS/main exists as well,
    // yet the failed query on exefs must end the load rather than fall through to it.
    struct Case {
        const char *name;
        const char *loop; // relative to the input folder, whose exefs holds main
        const char *error;
    } cases[] = {
        {"exefs", "exefs", "loader: cannot query ExeFS directory"},
        {"main.npdm", "ExeFS/main.npdm", "loader: cannot query main.npdm"},
        {"module", "ExeFS/subsdk4", "loader: cannot query module path"},
        {"control.nacp", "control.nacp", "loader: cannot query control.nacp"},
        {"RomFS", "RomFS", "loader: cannot query RomFS directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = fresh_dir(std::string("query-") + c.name);
        fx::mkdir_p(in + "/ExeFS");
        fx::write(in + "/ExeFS/main", nso(0x1000, 0, 0, 0));
        std::string loop = in + "/" + c.loop;
        // symlink refuses a name that already exists, so a case cannot point at something created
        // above, such as ExeFS/main.
        ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
        Loaded l;
        load(in, &l);
        EXPECT_EQ(l.rc, -1);
        EXPECT_EQ(l.error, c.error);
        EXPECT_TRUE(zeroed(l.p));
    }
}

TEST(ProgramReader, NroInput)
{
    std::string dir = fresh_dir("nro");
    fx::Bytes nacp(0x4000, 0), romfs(0x200, 0x33);
    memcpy(nacp.data(), "Title", 5);
    // The loose files are deliberately not called control.nacp or romfs, so what the loader
    // reports can only come from the assets packed into the NRO. The upper-case extension checks
    // that it is recognised in either case.
    fx::write(dir + "/control.bin", nacp);
    fx::write(dir + "/romfs.bin", romfs);
    std::string file =
        fx::pack("nro", fx::elf(), dir + "/Game.NRO",
                 {"--nacp=" + dir + "/control.bin", "--romfs=" + dir + "/romfs.bin"});
    Loaded l;
    load(file, &l);
    ASSERT_EQ(l.rc, 0) << l.error;
    ASSERT_EQ(l.p.module_count, 1u);
    EXPECT_EQ(l.p.modules[0].is_nro, 1);
    EXPECT_STREQ(l.p.modules[0].name, "main");
    EXPECT_EQ(l.p.modules[0].base, 0x8000000u);
    EXPECT_EQ(l.p.exefs_path, nullptr);
    EXPECT_STREQ(l.p.root_path, dir.c_str());
    EXPECT_STREQ(l.p.entry_path, file.c_str());
    ASSERT_EQ(l.p.nacp_size, nacp.size());
    EXPECT_NE(l.p.nacp, l.p.modules[0].nacp_data) << "the NACP is a copy";
    EXPECT_EQ(0, memcmp(l.p.nacp, nacp.data(), nacp.size()));
    ASSERT_EQ(l.p.romfs_size, romfs.size());
    // Unlike the NACP, the RomFS is not copied: the program points into the module's data, so the
    // pointer is good only while that module is loaded.
    EXPECT_EQ(l.p.romfs_data, l.p.modules[0].romfs_data);
    EXPECT_EQ(l.p.npdm.is64, 1);
    EXPECT_GT(l.p.modules[0].symbol_count, 0u);

    KivModuleImage m;
    char err[64] = "";
    EXPECT_EQ(kiv_load_nro(nullptr, &m, err, sizeof err), -1);
    EXPECT_STREQ(err, "NRO: missing path");
    EXPECT_EQ(kiv_load_nro(file.c_str(), nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "NRO: missing output");
}

TEST(ProgramReader, EntryPathsAndArguments)
{
    std::string in = fresh_dir("paths");
    fx::mkdir_p(in + "/exefs");
    fx::write(in + "/exefs/main", nso(0x1000, 0, 0, 0));
    // Different spellings of one folder; each must come out as the same absolute path with forward
    // slashes and no trailing separator.
    struct Case {
        const char *name;
        std::string entry;
    } cases[] = {
        {"trailing slashes", in + "///"},
        {"backslashes and a trailing backslash", fx::path("prog\\paths\\")},
        {"relative to the working folder", "."},
    };
    // The working folder belongs to the whole process, so it is saved here and restored after the
    // loop; otherwise later tests would resolve relative paths from this one.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(in.c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        load(c.entry, &l);
        ASSERT_EQ(l.rc, 0) << l.error;
        EXPECT_STREQ(l.p.entry_path, in.c_str());
        EXPECT_STREQ(l.p.exefs_path, (in + "/exefs").c_str());
    }
    ASSERT_EQ(chdir(cwd), 0);

    char err[64] = "";
    EXPECT_EQ(kiv_load_program(in.c_str(), nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "loader: missing output");
    // The cast gives both list elements the type const char *, without which the list's type could
    // not be deduced.
    for (const char *entry : {(const char *)nullptr, ""}) {
        Loaded l;
        // Called directly because load takes a std::string, which cannot be built from a null
        // pointer. l still frees p afterwards, so even this early failure must leave p fit for
        // freeing.
        l.rc = kiv_load_program(entry, &l.p, err, sizeof err);
        EXPECT_EQ(l.rc, -1);
        EXPECT_STREQ(err, "loader: missing input path");
    }
    kiv_free_program(nullptr);
    kiv_free_module(nullptr);
}

TEST(ProgramReader, NpdmQuery)
{
    std::string with = fresh_dir("npdm-with");
    fx::mkdir_p(with + "/ExeFS");
    fx::write(with + "/ExeFS/main", fx::Bytes{1}); // never read: only the descriptor is
    fx::pack("npdm", "", with + "/ExeFS/main.npdm",
             {"--32", "--title-id=0100000000ABC000", "--name=Query"});
    std::string without = fresh_dir("npdm-without");
    fx::write(without + "/main", fx::Bytes{1});
    std::string broken = fresh_dir("npdm-broken");
    fx::write(broken + "/main", fx::Bytes{1});
    fx::write(broken + "/main.npdm", fx::Bytes{'M', 'E', 'T', 'A'});
    std::string nro = fresh_dir("npdm-nro") + "/x.nro";
    fx::write(nro, fx::Bytes{0}); // a name is enough: no NRO has a descriptor
    // Cases with an error leave is64 and title at their defaults, which are not checked. Empty and
    // null entries give "cannot resolve input path" here, while kiv_load_program reports "missing
    // input path" for them.
    struct Case {
        const char *name;
        const char *entry;
        const char *error;
        int is64 = 0;
        uint64_t title = 0;
    } cases[] = {
        {"ExeFS with main.npdm", with.c_str(), nullptr, 0, 0x0100000000ABC000ull},
        {"main without main.npdm", without.c_str(), nullptr, 1, KIV_DEFAULT_TITLE_ID},
        {"NRO", nro.c_str(), nullptr, 1, KIV_DEFAULT_TITLE_ID},
        {"bad main.npdm", broken.c_str(), "NPDM: truncated META header"},
        {"no main", fx::tmpdir().c_str(), "loader: cannot find exefs/main"},
        {"empty entry", "", "loader: cannot resolve input path"},
        {"null entry", nullptr, "loader: cannot resolve input path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivNpdm n;
        // Starts non-empty so that the check after a success proves the call cleared it.
        char err[64] = "stale";
        int rc = kiv_load_npdm(c.entry, &n, err, sizeof err);
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(err, c.error);
            continue;
        }
        ASSERT_EQ(rc, 0) << err;
        EXPECT_STREQ(err, "") << "the error buffer is cleared";
        EXPECT_EQ(n.is64, c.is64);
        EXPECT_EQ(n.title_id, c.title);
    }
    char err[64] = "";
    EXPECT_EQ(kiv_load_npdm(nro.c_str(), nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "NPDM: missing output");
}

} // namespace
