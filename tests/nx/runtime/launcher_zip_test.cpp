// ZIP mod import on archives the test builds: normal mods made with Debian's zip, and
// hand-made archives for what zip would never write (hostile names, lying sizes, links,
// huge counts). Every refusal must leave the mods folder as it was, with the message the
// launcher shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "nx/runtime/launcher_zip.h"

namespace {

const std::string OPEN = "No se ha podido abrir el ZIP.";
const std::string UNSAFE =
    "El ZIP contiene rutas inseguras, archivos duplicados o contenido no compatible.";
const std::string LAYOUT = "El ZIP no contiene una única carpeta romfs ni data. Los parches de "
                           "código ExeFS no son compatibles.";
const std::string BROKEN = "El ZIP está dañado o no se ha podido escribir su contenido.";

// One entry of a hand-made archive. Sizes default to the data's; method 8 deflates it.
struct Entry {
    std::string name;
    std::string data = "x";
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t attr = 0100644u << 16; // a regular file made on Unix
    int64_t size = -1;              // declared uncompressed size, -1 for the data's
};

void le(std::string &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out += (char)(v >> (8 * i));
}

std::string deflate_raw(const std::string &in)
{
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = (Bytef *)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A ZIP archive written byte by byte; zip64 end records when there are more entries than
// the plain record counts.
std::string hand_zip(const std::vector<Entry> &entries)
{
    std::string body, central;
    for (const Entry &e : entries) {
        std::string data = e.method == 8 ? deflate_raw(e.data) : e.data;
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)e.data.data(), (uInt)e.data.size());
        uint64_t usize = e.size < 0 ? e.data.size() : (uint64_t)e.size;
        uint64_t offset = body.size();
        le(body, 0x04034b50, 4);
        le(body, 20, 2);
        le(body, e.flags, 2);
        le(body, e.method, 2);
        le(body, 0, 2);
        le(body, 0x21, 2);
        le(body, crc, 4);
        le(body, data.size(), 4);
        le(body, usize, 4);
        le(body, e.name.size(), 2);
        le(body, 0, 2);
        body += e.name + data;
        le(central, 0x02014b50, 4);
        le(central, 3 << 8 | 20, 2);
        le(central, 20, 2);
        le(central, e.flags, 2);
        le(central, e.method, 2);
        le(central, 0, 2);
        le(central, 0x21, 2);
        le(central, crc, 4);
        le(central, data.size(), 4);
        le(central, usize, 4);
        le(central, e.name.size(), 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, e.attr, 4);
        le(central, offset, 4);
        central += e.name;
    }
    std::string out = body + central;
    uint64_t n = entries.size();
    if (n > 0xFFFF) {
        uint64_t at = out.size();
        le(out, 0x06064b50, 4);
        le(out, 44, 8);
        le(out, 45, 2);
        le(out, 45, 2);
        le(out, 0, 4);
        le(out, 0, 4);
        le(out, n, 8);
        le(out, n, 8);
        le(out, central.size(), 8);
        le(out, body.size(), 8);
        le(out, 0x07064b50, 4);
        le(out, 0, 4);
        le(out, at, 8);
        le(out, 1, 4);
    }
    le(out, 0x06054b50, 4);
    le(out, 0, 4);
    le(out, n > 0xFFFF ? 0xFFFF : n, 2);
    le(out, n > 0xFFFF ? 0xFFFF : n, 2);
    le(out, central.size(), 4);
    le(out, body.size(), 4);
    le(out, 0, 2);
    return out;
}

// Debian's zip run in a folder of files made from (relative path, content) pairs; links
// are made for contents starting with "->".
std::string debian_zip(const TmpDir &tmp,
                       const std::vector<std::pair<std::string, std::string>> &files,
                       const std::string &options = "")
{
    std::string src = tmp / "src", out = tmp / "made.zip";
    kiv_remove_tree(src.c_str());
    unlink(out.c_str());
    for (auto &[rel, text] : files) {
        std::string p = src + "/" + rel;
        char *parent = kiv_dirname(p.c_str());
        kiv_mkdirs(parent);
        free(parent);
        if (text.rfind("->", 0) == 0)
            EXPECT_EQ(symlink(text.c_str() + 2, p.c_str()), 0);
        else
            EXPECT_TRUE(put_file(p, text));
    }
    std::string cmd =
        "cd '" + src + "' && LC_ALL=C.UTF-8 zip -q -r " + options + " '" + out + "' .";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return get_file(out);
}

// One file stored under a name by python3's zipfile, which marks non-ASCII names as UTF-8.
std::string python_zip(const TmpDir &tmp, const std::string &name, const std::string &text)
{
    std::string out = tmp / "py.zip";
    std::string cmd = "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"w\")"
                      ".writestr(sys.argv[2], sys.argv[3])' '" +
                      out + "' '" + name + "' '" + text + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return get_file(out);
}

// Every file below a folder, "relative path=content", sorted; links and empty folders
// named as such.
std::vector<std::string> tree(const std::string &root)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string r = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out.push_back(r + " (link)");
        else if (it->is_directory()) {
            if (fs::is_empty(it->path()))
                out.push_back(r + "/");
        } else
            out.push_back(r + "=" + get_file(it->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct Mods {
    TmpDir tmp{"zipmods"};
    std::string mods = tmp / "mods";
    std::string archive = tmp / "mod.zip";
    std::string dest = mods + "/0000000000000001-00000001-00";
    Mods() { kiv_mkdirs(mods.c_str()); }
    ~Mods() { launcher_remove_tree(mods.c_str()); } // paths too long for the usual helpers
    // Extracts data as an archive; the message, "" on success.
    std::string extract(const std::string &data)
    {
        EXPECT_TRUE(put_file(archive, data));
        char err[512] = "(untouched)";
        int ok = launcher_zip_extract(archive.c_str(), dest.c_str(), err, sizeof err);
        return ok ? "" : err;
    }
};

} // namespace

// Mods that go in: the romfs root of a mod folder, a data folder, deep folders, UTF-8 and
// code-page-437 names, backslash separators of old Windows tools.
TEST(LauncherZip, ArchivesThatGoIn)
{
    TmpDir made("zipsrc");
    std::string longest = "data"; // the longest name taken: 2,047 characters
    while (longest.size() < 2047)
        longest += "/" + std::string(99, 'n');
    longest.resize(2047);
    struct Row {
        const char *name;
        std::function<std::string()> archive;
        std::vector<std::string> romfs; // what dest/romfs holds afterwards
    } rows[] = {
        {"romfs root inside a mod folder",
         [&] {
             return debian_zip(made, {{"MyMod/romfs/a.bin", "A"},
                                      {"MyMod/romfs/data/b.bin", "B"},
                                      {"MyMod/readme.txt", "left out"}});
         },
         {"a.bin=A", "data/b.bin=B"}},
        {"data folder",
         [&] {
             return debian_zip(made, {{"data/c.bin", "C"}, {"notes.txt", "n"}});
         },
         {"data/c.bin=C"}},
        {"nested folders",
         [&] {
             return debian_zip(made, {{"Pack/Sub/romfs/UI/Font/x/y/z.bfttf", "Z"},
                                      {"Pack/Sub/romfs/Model/m.bin", "M"}});
         },
         {"Model/m.bin=M", "UI/Font/x/y/z.bfttf=Z"}},
        // Debian's zip leaves UTF-8 names unmarked (read as code page 437, as archivers do);
        // python's zipfile marks them.
        {"UTF-8 names marked by python's zipfile",
         [&] { return python_zip(made, "romfs/Texto/ñandú 日本.msbt", "ñ"); },
         {"Texto/ñandú 日本.msbt=ñ"}},
        {"name of 2047 characters",
         [&] {
             return hand_zip({{longest, "long"}});
         },
         {longest + "=long"}},
        {"UTF-8 flag",
         [] {
             return hand_zip({{"romfs/caf\xC3\xA9.bin", "e", 0x800}, {"romfs/LPT", "l", 0x800}});
         },
         {"LPT=l", "café.bin=e"}},
        {"code page 437",
         [] {
             return hand_zip({{"data/\x81"
                               "ber \xA4.bin",
                               "u"},
                              {"data/COM10", "c"}});
         },
         {"data/COM10=c", "data/über ñ.bin=u"}},
        {"backslashes and deflate",
         [] {
             return hand_zip(
                 {{"data\\sub\\k.bin", std::string(5000, 'k'), 0, 8}, {"data\\console.txt", "c"}});
         },
         {"data/console.txt=c", "data/sub/k.bin=" + std::string(5000, 'k')}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Mods m;
        EXPECT_EQ(m.extract(r.archive()), "");
        EXPECT_EQ(tree(m.dest + "/romfs"), r.romfs);
        EXPECT_EQ(tree(m.mods).size(), r.romfs.size()) << "nothing beside the new mod";
    }
}

// Archives that are refused: each leaves the mods folder as it was (no mod, no hidden
// folder) and says why.
TEST(LauncherZip, ArchivesThatAreRefused)
{
    TmpDir made("zipsrc");
    std::string good = debian_zip(made, {{"data/a.bin", "A"}, {"data/b.bin", "B"}});
    // "data/nnn.../nnn..." of exactly n bytes, in components of 100.
    auto long_name = [](size_t n) {
        std::string s = "data";
        while (s.size() < n)
            s += "/" + std::string(99, 'n');
        s.resize(n);
        if (s.back() == '/')
            s.back() = 'n';
        return s;
    };
    auto many = [](size_t n, int64_t size, uint16_t method) {
        std::vector<Entry> v(n);
        for (size_t i = 0; i < n; i++) {
            v[i].name = "data/f" + std::to_string(i);
            v[i].method = method;
            v[i].size = size;
        }
        return v;
    };
    struct Row {
        const char *name;
        std::function<std::string()> archive;
        const std::string &message;
    } rows[] = {
        {"parent folder", [] { return hand_zip({{"data/../../evil.bin"}}); }, UNSAFE},
        {"parent at the start", [] { return hand_zip({{"../data/x"}}); }, UNSAFE},
        {"absolute path", [] { return hand_zip({{"/data/x"}}); }, UNSAFE},
        {"backslash parent", [] { return hand_zip({{"data\\..\\..\\evil"}}); }, UNSAFE},
        {"backslash root", [] { return hand_zip({{"\\data\\x"}}); }, UNSAFE},
        {"drive letter", [] { return hand_zip({{"C:/data/x"}}); }, UNSAFE},
        {"empty component", [] { return hand_zip({{"data//x"}}); }, UNSAFE},
        {"dot component", [] { return hand_zip({{"data/./x"}}); }, UNSAFE},
        {"trailing dot", [] { return hand_zip({{"data/x."}}); }, UNSAFE},
        {"trailing space", [] { return hand_zip({{"data/x "}}); }, UNSAFE},
        {"control character", [] { return hand_zip({{"data/a\rb"}}); }, UNSAFE},
        {"device with extension", [] { return hand_zip({{"data/con.txt"}}); }, UNSAFE},
        {"device with superscript",
         [] {
             return hand_zip({{"data/LPT\xC2\xB2.bin", "x", 0x800}});
         },
         UNSAFE},
        {"device in code page 437", [] { return hand_zip({{"data/com\xFD"}}); }, UNSAFE},
        {"component of 256 characters",
         [] { return hand_zip({{"data/" + std::string(256, 'n')}}); }, UNSAFE},
        {"name of 2048 characters", [&] { return hand_zip({{long_name(2048)}}); }, UNSAFE},
        {"name of 4096 bytes", [&] { return hand_zip({{long_name(4096)}}); }, UNSAFE},
        {"duplicates ignoring case",
         [] {
             return hand_zip({{"data/x", "1"}, {"Data/X", "2"}});
         },
         UNSAFE},
        {"duplicates ignoring case beyond ASCII",
         [] {
             return hand_zip({{"data/\xC3\x91", "1", 0x800}, {"data/\xC3\xB1", "2", 0x800}});
         },
         UNSAFE},
        {"exact duplicates",
         [] {
             return hand_zip({{"data/x", "1"}, {"data/x", "2"}});
         },
         UNSAFE},
        {"symbolic link made by zip",
         [&] {
             return debian_zip(made, {{"data/a.bin", "A"}, {"data/link", "->a.bin"}}, "--symlinks");
         },
         UNSAFE},
        {"device entry",
         [] {
             Entry e{"data/tty"};
             e.attr = 020644u << 16;
             return hand_zip({e});
         },
         UNSAFE},
        {"entry over 2 GiB", [&] { return hand_zip(many(1, 0x80000001ll, 8)); }, UNSAFE},
        {"zip bomb over 16 GiB in all", [&] { return hand_zip(many(9, 0x80000000ll, 8)); }, UNSAFE},
        {"more than 100,000 entries", [&] { return hand_zip(many(100001, -1, 0)); }, OPEN},
        {"encrypted",
         [] {
             return hand_zip({{"data/x", "x", 1}});
         },
         UNSAFE},
        {"unknown compression",
         [] {
             return hand_zip({{"data/x", "x", 0, 12}});
         },
         UNSAFE},
        {"two romfs roots",
         [] {
             return hand_zip({{"A/romfs/x"}, {"B/romfs/y"}});
         },
         UNSAFE},
        {"ExeFS code patch",
         [] {
             return hand_zip({{"MyPatch/exefs/main"}, {"MyPatch/exefs/main.npdm"}});
         },
         LAYOUT},
        {"only folders",
         [] {
             return hand_zip({{"data/", ""}, {"data/sub/", ""}});
         },
         UNSAFE},
        {"truncated", [&] { return good.substr(0, good.size() / 2); }, OPEN},
        {"not a ZIP", [] { return std::string(4000, 'z'); }, OPEN},
        {"smaller than an end record", [] { return std::string(21, '\0'); }, OPEN},
        // Sorted, data/a is written before data/b turns out to inflate past its size: the
        // first file must go too.
        {"inflates past its size",
         [] {
             Entry b{"data/b", std::string(100000, '\0'), 0, 8};
             b.size = 10;
             return hand_zip({b, {"data/a", "first"}});
         },
         BROKEN},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Mods m;
        put_file(m.mods + "/active.txt", "");
        EXPECT_EQ(m.extract(r.archive()), r.message);
        EXPECT_EQ(tree(m.mods), std::vector<std::string>{"active.txt="}) << "left behind";
    }

    // An archive larger than 4 GiB is not opened at all (a sparse file: nothing is read).
    Mods m;
    int fd = open(m.archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)ZIP_ARCHIVE_MAX + 1), 0);
    close(fd);
    char err[512];
    EXPECT_EQ(launcher_zip_extract(m.archive.c_str(), m.dest.c_str(), err, sizeof err), 0);
    EXPECT_EQ(err, OPEN);
    // A destination that exists already is never written into.
    ASSERT_EQ(mkdir(m.dest.c_str(), 0755), 0);
    EXPECT_EQ(m.extract(good), UNSAFE);
    EXPECT_EQ(tree(m.mods), std::vector<std::string>{"0000000000000001-00000001-00/"});
    // The message is cut to the buffer on a character boundary ("está" keeps its á whole).
    ASSERT_TRUE(put_file(m.archive, std::string(4000, 'z')));
    char small[8];
    EXPECT_EQ(launcher_zip_extract(m.archive.c_str(), (m.mods + "/other").c_str(), small, 7), 0);
    EXPECT_STREQ(small, "No se ");
}

// The names the import takes and refuses, one rule at a time: every device name of the
// list, with an extension, in any case and with the superscript digits; what is close to
// one but is not.
TEST(LauncherZip, SafeNames)
{
    std::vector<std::string> refused = {
        "",    "/a",   "\\a", "a//b", "a/./b", "a/../b",
        "..",  "a.",   "a ",  "a\tb", "a:b",   "a*b",
        "a?b", "a\"b", "a<b", "a>b",  "a|b",   "a/" + std::string(256, 'x')};
    for (const char *d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        refused.push_back(d);
        refused.push_back(std::string("dir/") + d + ".txt");
    }
    for (const char *p : {"COM", "LPT"}) {
        for (char c = '0'; c <= '9'; c++)
            refused.push_back(std::string(p) + c);
        for (const char *sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"})
            refused.push_back(std::string("x/") + p + sup + ".dat");
    }
    refused.push_back("aux.tar.gz");
    refused.push_back("cOnOuT$");
    for (std::string n : refused) {
        std::string shown = n;
        EXPECT_EQ(safe_name(n), 0) << shown;
    }
    struct Ok {
        std::string in, out;
    } accepted[] = {{"COM10", "COM10"},
                    {"console", "console"},
                    {"LPT", "LPT"},
                    {"auxiliary", "auxiliary"},
                    {"CONOUT", "CONOUT"},
                    {"COM\xC2\xB4", "COM\xC2\xB4"},
                    {"a\\b\\c", "a/b/c"},
                    {"romfs/", "romfs/"},
                    {"a/.hidden", "a/.hidden"},
                    {std::string(255, 'x'), std::string(255, 'x')}};
    for (Ok &o : accepted) {
        std::string n = o.in;
        EXPECT_EQ(safe_name(n), 1) << o.in;
        EXPECT_EQ(n, o.out);
    }
}

// A hidden folder left by a crash goes at the next start; one another launcher is still
// filling (it holds its lock) stays.
TEST(LauncherZip, SweepRemovesOnlyAbandonedFolders)
{
    TmpDir t("zipsweep");
    std::string left = t / ".incoming-left", busy = t / ".incoming-busy", mod = t / "mod";
    for (const std::string &d : {left, busy, mod})
        ASSERT_EQ(kiv_mkdirs((d + "/romfs").c_str()), 0);
    int fd = open(busy.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    launcher_zip_sweep(t.path.c_str());
    EXPECT_FALSE(kiv_path_exists(left.c_str()));
    EXPECT_TRUE(kiv_is_dir(busy.c_str()));
    EXPECT_TRUE(kiv_is_dir(mod.c_str()));
    close(fd);
}
