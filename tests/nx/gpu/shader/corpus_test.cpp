// Corpus files: byte-exact round trip, the keep-or-rewrite rule, and refusal of damaged
// files with one line that names the file.
#include "nx/gpu/shader/corpus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Saves shader programs with their descriptions to files in a temporary directory, loads them
// back, and damages them to see the loader refuse. A file is a 24-byte header (magic, version,
// description size, stage, program length, buffer size), then the 1536-byte description, then the
// program, so the program starts at byte 1560. sample_info() and program() supply contents that
// show misplaced bytes, and read_file() and write_file() reach the raw file behind the corpus
// functions. Each test has its own directory, which is removed when the test's TempDir goes out of
// scope.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp() replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char t[] = "/tmp/troq-corpus-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened gives an empty vector, which the size checks in the tests then
// report.
std::vector<uint8_t> read_file(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &p, const std::vector<uint8_t> &b)
{
    // Truncation matters because the damage cases reuse one path: a shorter case must not keep the
    // tail of a longer one before it.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

ShaderInfo sample_info()
{
    ShaderInfo si;
    // Clears padding bytes too, as the tests compare the whole structure with memcmp().
    memset(&si, 0, sizeof(si));
    si.stage = 4;
    // Both end bits are set, so a mask cut to 32 bits on its way through the file would be
    // noticed.
    si.tex_int_mask = 0x8000000000000001ull;
    si.clip_enable = 0x80000003;
    si.cs_local[0] = 7;
    si.gp_skip_mask[7] = 0xDEADBEEF;
    si.in_unfed_mask = 0x11;
    return si;
}

std::vector<uint8_t> program(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t k = 0; k < n; k++)
        p[k] = static_cast<uint8_t>(k * 7 + 3);
    return p;
}

TEST(ShaderCorpus, RoundTripsByteForByte)
{
    TempDir d;
    ShaderInfo si = sample_info();
    std::vector<uint8_t> code = program(3000);
    ASSERT_EQ(
        shader_corpus_save(d.path.c_str(), code.data(), 3000, 65536, 4, &si, 0x0123456789ABCDEFull),
        1);
    // The name is the hash as 16 lower-case hex digits with leading zeros, an underscore and the
    // stage.
    std::string path = d.path + "/0123456789abcdef_4.kivs";
    std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(file.size(), 3000u + 1560);
    // Header fields in file order after the magic: version, description size, stage, program
    // length, buffer size.
    const uint32_t head[5] = {1, 1536, 4, 3000, 65536};
    EXPECT_EQ(memcmp(file.data(), "KIVS", 4), 0);
    EXPECT_EQ(memcmp(file.data() + 4, head, 20), 0);
    EXPECT_EQ(memcmp(file.data() + 24, &si, sizeof(si)), 0);
    EXPECT_EQ(memcmp(file.data() + 1560, code.data(), 3000), 0);

    uint32_t len = 0;
    int stage = -1;
    ShaderInfo back;
    uint8_t *buf = shader_corpus_load(path.c_str(), &len, &stage, &back);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 3000u);
    EXPECT_EQ(stage, 4);
    EXPECT_EQ(memcmp(&back, &si, sizeof(si)), 0);
    EXPECT_EQ(memcmp(buf, code.data(), 3000), 0);
    // The loader returns a buffer of the recorded 65536 bytes, not just the 3000 of the program,
    // and the rest must be zero. The caller frees it.
    std::vector<uint8_t> tail(buf + 3000, buf + 65536);
    EXPECT_EQ(tail, std::vector<uint8_t>(65536 - 3000, 0));
    free(buf);

    // Saved again from what was loaded, the file is the same file.
    TempDir d2;
    ASSERT_EQ(shader_corpus_save(d2.path.c_str(), code.data(), len, 65536, stage, &back,
                                 0x0123456789ABCDEFull),
              1);
    EXPECT_EQ(read_file(d2.path + "/0123456789abcdef_4.kivs"), file);
}

TEST(ShaderCorpus, KeepsACompleteFileAndRewritesAnother)
{
    TempDir d;
    ShaderInfo si = sample_info();
    std::vector<uint8_t> code = program(200);
    std::string path = d.path + "/00000000000000aa_0.kivs";
    ASSERT_EQ(shader_corpus_save(d.path.c_str(), code.data(), 200, 65536, 0, &si, 0xAA), 1);
    struct stat a, b;
    ASSERT_EQ(stat(path.c_str(), &a), 0);
    ASSERT_EQ(shader_corpus_save(d.path.c_str(), code.data(), 200, 65536, 0, &si, 0xAA), 1);
    ASSERT_EQ(stat(path.c_str(), &b), 0);
    // A replaced file would normally have a new inode, so an equal number shows that the second
    // save left the first file alone.
    EXPECT_EQ(a.st_ino, b.st_ino); // not written again

    // The hash and the stage, and so the name, stay the same while the length drops from 200 to
    // 120. A matching name alone must not count as a complete file.
    ASSERT_EQ(shader_corpus_save(d.path.c_str(), code.data(), 120, 65536, 0, &si, 0xAA), 1);
    EXPECT_EQ(read_file(path).size(), 120u + 1560);

    // A truncated file of the right name is replaced whole.
    std::vector<uint8_t> cut = read_file(path);
    // 1000 bytes end inside the description, as a save that was cut short might.
    cut.resize(1000);
    write_file(path, cut);
    ASSERT_EQ(shader_corpus_save(d.path.c_str(), code.data(), 120, 65536, 0, &si, 0xAA), 1);
    EXPECT_EQ(read_file(path).size(), 120u + 1560);

    // No temporary files are left behind.
    size_t entries = 0;
    for (auto &e : std::filesystem::directory_iterator(d.path)) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1u);

    // The save reports failure with 0 when the directory does not exist; it does not create one.
    EXPECT_EQ(
        shader_corpus_save((d.path + "/missing").c_str(), code.data(), 120, 65536, 0, &si, 0xAA),
        0);
}

TEST(ShaderCorpus, DamagedFilesAreRefusedWithOneLine)
{
    TempDir d;
    ShaderInfo si = sample_info();
    std::vector<uint8_t> code = program(64);
    ASSERT_EQ(shader_corpus_save(d.path.c_str(), code.data(), 64, 4096, 5, &si, 1), 1);
    std::vector<uint8_t> good = read_file(d.path + "/0000000000000001_5.kivs");
    // Overwrites one header field in place. The offsets used below are 4 for the version, 8 for
    // the description size, 12 for the stage, 16 for the program length and 20 for the buffer
    // size.
    auto put32 = [](std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); };
    struct Case {
        const char *name;
        // A plain function pointer can hold only lambdas without captures, so put32 is handed in
        // as an argument.
        void (*damage)(std::vector<uint8_t> &, decltype(put32));
        const char *says;
    } cases[] = {
        {"empty", [](std::vector<uint8_t> &b, decltype(put32)) { b.clear(); }, "header"},
        {"cut inside the header", [](std::vector<uint8_t> &b, decltype(put32)) { b.resize(20); },
         "header"},
        {"cut inside the description",
         [](std::vector<uint8_t> &b, decltype(put32)) { b.resize(600); }, "size"},
        {"cut inside the program", [](std::vector<uint8_t> &b, decltype(put32)) { b.pop_back(); },
         "size"},
        {"bytes past the program", [](std::vector<uint8_t> &b, decltype(put32)) { b.push_back(0); },
         "size"},
        {"foreign magic", [](std::vector<uint8_t> &b, decltype(put32)) { b[0] = 'X'; }, "magic"},
        {"version 2", [](std::vector<uint8_t> &b, decltype(put32) p) { p(b, 4, 2); }, "version"},
        {"description size", [](std::vector<uint8_t> &b, decltype(put32) p) { p(b, 8, 1535); },
         "1536"},
        {"stage 6", [](std::vector<uint8_t> &b, decltype(put32) p) { p(b, 12, 6); }, "stage"},
        {"buffer above 1 MiB",
         [](std::vector<uint8_t> &b, decltype(put32) p) { p(b, 20, 0x100001); }, "1 MiB"},
        {"program longer than the buffer",
         [](std::vector<uint8_t> &b, decltype(put32) p) { p(b, 20, 32); }, "longer"},
        {"length far past the file",
         [](std::vector<uint8_t> &b, decltype(put32) p) {
             // Both fields are raised together, so the program is not longer than its buffer and
             // the 1 MiB limit has to catch it. Added to 1560 in 32 bits, this length would wrap
             // to 1544.
             p(b, 16, 0xFFFFFFF0);
             p(b, 20, 0xFFFFFFF0);
         },
         "MiB"},
    };
    std::string path = d.path + "/damaged.kivs";
    for (const Case &c : cases) {
        // Each case starts from a fresh copy of the good file, so one kind of damage is tested at
        // a time.
        std::vector<uint8_t> b = good;
        c.damage(b, put32);
        write_file(path, b);
        uint32_t len = 0;
        int stage = 0;
        ShaderInfo out;
        char err[256] = "";
        uint8_t *buf = shader_corpus_load(path.c_str(), &len, &stage, &out, err, sizeof(err));
        EXPECT_EQ(buf, nullptr) << c.name;
        // Does nothing on the expected null, and avoids a leak if a damaged file is accepted after
        // all.
        free(buf);
        std::string msg = err;
        // The message must name the file and the cause on a single line without a line break.
        EXPECT_NE(msg.find(path), std::string::npos) << c.name << ": " << msg;
        EXPECT_NE(msg.find(c.says), std::string::npos) << c.name << ": " << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << c.name;
    }
    char err[256] = "";
    uint32_t len;
    int stage;
    ShaderInfo out;
    EXPECT_EQ(shader_corpus_load((d.path + "/none.kivs").c_str(), &len, &stage, &out, err, 256),
              nullptr);
    EXPECT_NE(std::string(err).find("cannot open"), std::string::npos);
}

} // namespace
