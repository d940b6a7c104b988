// Start-up steps that connect the runtime to a prepared game: load_code against fixture
// modules built from our own C, the dispatch table's slot rules, the NPDM masks from
// hand-laid NPDM bytes, and where the user folders go.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "common/utilities/log.h"
#include "nx/runtime/code_module.h"
#include "nx/runtime/module_abi.h"
#include "nx/runtime/runtime.h"

namespace fs = std::filesystem;

namespace {

// Takes the runtime's start-up steps one at a time, then starts the whole program on damaged game
// folders. The steps share globals: g_exedir and g_exename say which game to load, load_code
// leaves its result in g_mod and g_arm_mod, and build_dispatch turns g_mod into g_disp and its
// address range. Tests therefore set these before each call, and those that point g_mod at a
// descriptor on the stack clear it before they return. In-process cases compare captured log text
// exactly, while the child-process cases check the exit status and the printed output.
const std::string kFixtures = TROQ_BINARY_DIR "/runtime_fixtures/";

// Diverts this thread's log messages into a file for the life of the object.
void set_game(const std::string &dir, const std::string &name)
{
    // The folder has to end in a slash, because file names are appended to it as they are: the
    // fixture folder and "good" lead to runtime_fixtures/good_code.dll. snprintf cuts a path that
    // does not fit the global buffer instead of writing past it.
    snprintf(g_exedir, sizeof g_exedir, "%s", dir.c_str());
    snprintf(g_exename, sizeof g_exename, "%s", name.c_str());
}

std::string fresh_dir(const std::string &name)
{
    // Callers append file names directly to the result, so they count on it ending in a slash.
    return lasting_tmp_dir("code_module_" + name);
}

TEST(LoadCode, FixtureModules)
{
    std::string other = fresh_dir("load");
    // Serves the "text" row. The "missing" row uses the same folder, where no missing_code.dll
    // exists.
    std::ofstream(other + "text_code.dll") << "this is not a library\n";
    struct Case {
        // Also the game's name, so it selects the file NAME_code.dll in dir.
        const char *name;
        std::string dir;
        int result;
        uint32_t abi;    // of g_mod when loaded
        std::string log; // expected log text
    };
    // The abi7 row expects success: load_code accepts a module with another ABI number and leaves
    // that number in g_mod. Turning it away is a later step, which the "abi" row of the StartUp
    // test below covers.
    const Case cases[] = {
        {"good", kFixtures, 0, 8, ""},
        {"abi7", kFixtures, 0, 7, ""},
        {"both", kFixtures, 0, 8, ""}, // both exports: taken as an AArch64 module
        {"null", kFixtures, -1, 0, ""},
        // Only the 32-bit descriptor: converted by the AArch32 adapter.
        {"armonly", kFixtures, 0, 8, ""},
        {"noexport", kFixtures, -1, 0,
         kFixtures + "noexport_code.dll is not a TROQRecomp module\n"},
        // Calling it would run data.
        {"dataexport", kFixtures, -1, 0,
         "Cannot load the recompiled code: " + kFixtures +
             "dataexport_code.dll\nexport kiv_module is not in an executable section, so it is "
             "not a function\n"},
        {"text", other, -1, 0,
         "Cannot load the recompiled code: " + other +
             "text_code.dll\nnot a PE image: no MZ header\n"},
        {"missing", other, -1, 0,
         "Cannot find the recompiled code: " + other +
             "missing_code.dll\nThe runtime runs the "
             "game it is named after, from the game's folder: a copy named Game next to "
             "Game_code.so "
             "runs that game. Or name the game with --game=PATH, for example --game=games/Game.\n"},
    };
    for (const Case &c : cases) {
        set_game(c.dir, c.name);
        // Both pointers are cleared for each row, or a module left by the row before could satisfy
        // the checks below.
        g_mod = nullptr;
        g_arm_mod = nullptr;
        LogCapture log;
        EXPECT_EQ(load_code(), c.result) << c.name;
        // An exact comparison, so an empty string in a row means that loading must not log
        // anything.
        EXPECT_EQ(log.text(), c.log) << c.name;
        if (c.result == 0) {
            ASSERT_NE(g_mod, nullptr) << c.name;
            EXPECT_EQ(g_mod->abi, c.abi) << c.name;
            // Only armonly may set the 32-bit descriptor. For "both" this is the check that the
            // AArch64 export was preferred, since its other expected values are the same as those
            // of "good".
            EXPECT_EQ(g_arm_mod != nullptr, strcmp(c.name, "armonly") == 0) << c.name;
            if (c.abi) {
                EXPECT_STREQ(g_mod->title, "Fixture Game") << c.name;
            }
        }
    }
}

// Keeps the reads through the descriptor from being optimised away.
volatile size_t g_sink;

std::vector<uint8_t> read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty vector, which the caller has to check for.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
}

// Offset of the first occurrence of the bytes of v in b.
template <class T>
size_t find_bytes(const std::vector<uint8_t> &b, const T &v)
{
    // Compares the object's raw bytes, so T should have no padding. Adding sizeof v to i, rather
    // than subtracting it from the size, keeps the bound right for a buffer shorter than v: the
    // loop then does not run and npos is returned.
    const uint8_t *p = (const uint8_t *)&v;
    for (size_t i = 0; i + sizeof v <= b.size(); i++)
        if (memcmp(&b[i], p, sizeof v) == 0)
            return i;
    return std::string::npos;
}

// Every byte of the good module's descriptor and executable record, flipped in turn in the
// file: the module is either refused with its reason, or everything start-up reads through
// the descriptor is inside the module.
TEST(LoadCode, DamagedDescriptorsAreRefusedWithOneLine)
{
    std::vector<uint8_t> good = read_file(kFixtures + "good_code.dll");
    ASSERT_FALSE(good.empty());
    uint64_t title_id = 0x0100ABCD00000000ull;
    // The title id is a landmark for finding the descriptor in the file without parsing the PE:
    // the place of the field minus its offset in the struct is the start of the struct. If the
    // field were 0x10 bytes in and found at 0x610, desc would be 0x600. This needs the first match
    // in the file to be the descriptor's own.
    size_t tid = find_bytes(good, title_id);
    ASSERT_NE(tid, std::string::npos);
    const size_t desc = tid - offsetof(KivModule, title_id);
    const uint8_t build_id[4] = {0xB1, 0xD0, 0x01, 0x02};
    // The array is passed by reference, so T is uint8_t[4] and all four bytes are searched for,
    // not a pointer value.
    size_t bid = find_bytes(good, build_id);
    ASSERT_NE(bid, std::string::npos);
    const size_t info = bid - offsetof(KivModInfo, build_id);
    std::vector<size_t> offsets;
    // Goes by sizeof rather than field by field, so padding bytes and fields added later are
    // flipped too.
    for (size_t i = 0; i < sizeof(KivModule); i++)
        offsets.push_back(desc + i);
    for (size_t i = 0; i < sizeof(KivModInfo); i++)
        offsets.push_back(info + i);

    std::string dir = fresh_dir("flips");
    set_game(dir, "flip");
    int refused = 0, loaded = 0;
    for (size_t off : offsets) {
        // Each mask flips a single bit, for a small, a medium and a large change. A low count byte
        // of 5 becomes 4, 13 or 133, and in the top byte of a field the same masks give values far
        // out of range.
        for (uint8_t mask : {0x01, 0x08, 0x80}) {
            SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << off << " ^ 0x" << +mask);
            std::vector<uint8_t> bad = good;
            bad[off] ^= mask;
            // The stream is a temporary, destroyed at the end of this statement, so the file is
            // complete and closed before load_code opens it.
            std::ofstream(dir + "flip_code.dll", std::ios::binary)
                .write((const char *)bad.data(), (std::streamsize)bad.size());
            g_mod = nullptr;
            LogCapture log;
            int r = load_code();
            std::string text = log.text();
            if (r != 0) {
                refused++;
                const std::string head =
                    "Cannot load the recompiled code: " + dir + "flip_code.dll\n";
                ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
                // Two newlines are the heading and one line of reason, so a refusal can neither go
                // unexplained nor report several problems.
                ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
                continue;
            }
            loaded++;
            ASSERT_EQ(text, "");
            ASSERT_NE(g_mod, nullptr);
            if (g_mod->abi != KIV_MODULE_ABI)
                continue; // start-up refuses it by its number
            // What start-up reads through the descriptor.
            size_t sum = g_mod->title ? strlen(g_mod->title) : 0;
            // The loops follow each pointer for the full length its count claims. A damaged
            // pointer or count that load_code let through would probably fault here, or show up
            // under a memory checker. A null mods is allowed at this point; the program turns it
            // down later, as the mods_null row below shows.
            for (uint32_t i = 0; g_mod->mods && i < g_mod->nmods; i++)
                sum += strlen(g_mod->mods[i].name) + g_mod->mods[i].text_off;
            for (uint32_t i = 0; i < g_mod->nentries; i++)
                sum += (size_t)g_mod->entry_addr[i] + (g_mod->entry_fn[i] != nullptr);
            EXPECT_NE(g_mod->interp, nullptr);
            g_sink = g_sink + sum;
        }
    }
    // Without both outcomes, one of the two branches above would have checked nothing.
    EXPECT_GT(refused, 0);
    EXPECT_GT(loaded, 0);
}

// Host-side guest functions for descriptors built in the test.
KIV_ABI void fa(CPU *, uint64_t) {}
// Empty bodies are enough, as the slot test compares addresses and does not call them.
KIV_ABI void fb(CPU *, uint64_t) {}
KIV_ABI void fi(CPU *, uint64_t) {}

TEST(BuildDispatch, SlotsFollowTheEntryList)
{
    struct Case {
        const char *name;
        uint64_t lo, hi;
        std::vector<uint64_t> addrs;
        std::vector<GuestFn> fns;
        // Differs from hi only for the reversed range, where the end is raised to lo so that no
        // address lies inside.
        uint64_t want_hi;
        std::vector<std::pair<uint64_t, GuestFn>> slots; // index -> function; others null
        // Slots to read back, at least one even for an empty range, so g_disp[0] has to be
        // readable there.
        uint64_t nslots;
    };
    // A slot index is (address - lo) / 4, so 0x1008 in the first row lands in slot 2, where fb
    // replaces the earlier fa. In that row 0x0FFC is below lo and 0x1010 equals hi, which is
    // exclusive, so both are dropped. Lengths round up to whole slots: 6 bytes from 0x3000 make
    // two, and 0x3004 is slot 1.
    const Case cases[] = {
        {"later_entry_wins_outside_dropped",
         0x1000,
         0x1010,
         {0x1000, 0x1008, 0x0FFC, 0x1010, 0x1008},
         {fa, fa, fb, fb, fb},
         0x1010,
         {{0, fa}, {2, fb}},
         4},
        {"empty_range_has_one_slot", 0x2000, 0x2000, {0x2000}, {fa}, 0x2000, {}, 1},
        {"short_range", 0x2000, 0x2002, {0x2000}, {fa}, 0x2002, {{0, fa}}, 1},
        // A length that is not a multiple of 4 still gives every aligned address a slot.
        {"ragged_end", 0x3000, 0x3006, {0x3004}, {fb}, 0x3006, {{1, fb}}, 2},
        // A reversed range covers nothing rather than everything.
        {"reversed", 0x5000, 0x4000, {0x4800}, {fa}, 0x5000, {}, 1},
    };
    for (const Case &c : cases) {
        KivModule m = {};
        m.abi = 8;
        m.code_lo = c.lo;
        m.code_hi = c.hi;
        // The count comes from addrs alone, so fns must have the same length in every row.
        m.nentries = (uint32_t)c.addrs.size();
        m.entry_addr = c.addrs.data();
        m.entry_fn = c.fns.data();
        m.interp = fi;
        g_mod = &m;
        build_dispatch();
        EXPECT_EQ(g_code_lo, c.lo) << c.name;
        EXPECT_EQ(g_code_hi, c.want_hi) << c.name;
        EXPECT_EQ(kiv_interp_entry, fi) << c.name;
        for (uint64_t i = 0; i < c.nslots; i++) {
            // Slots that a row does not list must be null, which catches an entry stored at the
            // wrong index.
            GuestFn want = nullptr;
            for (auto &s : c.slots)
                if (s.first == i)
                    want = s.second;
            EXPECT_EQ(g_disp[i], want) << c.name << " slot " << i;
        }
    }
    g_mod = nullptr;
}

TEST(BuildDispatch, FixtureModuleEntriesRunThroughTheTable)
{
    set_game(kFixtures, "good");
    ASSERT_EQ(load_code(), 0);
    build_dispatch();
    ASSERT_EQ(g_code_lo, 0x8000000u);
    EXPECT_EQ(g_disp[0], g_mod->entry_fn[0]);
    // (0x8000010 - 0x8000000) / 4 = 4. Slot 1, checked next, stands for 0x8000004, which has no
    // entry.
    EXPECT_EQ(g_disp[4], g_mod->entry_fn[3]); // the later entry for 0x8000010
    EXPECT_EQ(g_disp[1], nullptr);
    EXPECT_EQ(kiv_interp_entry, g_mod->interp);
}

// NPDM bytes: META header, ACI0 at 0x80 with its kernel capabilities right after it.
std::vector<uint8_t> npdm(uint32_t sysres, std::vector<uint32_t> caps, uint32_t aci_size = 0,
                          uint32_t cap_off = 0x38)
{
    // 0x80 bytes of META header, 0x38 of ACI0 header, then 4 for each capability word.
    std::vector<uint8_t> b(0x80 + 0x38 + 4 * caps.size());
    auto put = [&](size_t off, uint32_t v) { memcpy(&b[off], &v, 4); };
    memcpy(&b[0], "META", 4);
    put(0x14, sysres);
    put(0x70, 0x80);
    // An aci_size of 0 asks for the true size, 0x3C with one capability; any other value is
    // written as given, to make a header that lies about its size.
    put(0x74, aci_size ? aci_size : (uint32_t)(0x38 + 4 * caps.size()));
    memcpy(&b[0x80], "ACI0", 4);
    // Counted from the start of ACI0. Only this field follows cap_off: the words themselves are
    // always stored at 0x38.
    put(0x80 + 0x30, cap_off);
    put(0x80 + 0x34, (uint32_t)(4 * caps.size()));
    for (size_t i = 0; i < caps.size(); i++)
        put(0x80 + 0x38 + 4 * i, caps[i]);
    return b;
}

constexpr uint32_t thread_info(unsigned lowest_prio, unsigned highest_prio, unsigned lowest_core,
                               unsigned highest_core)
{
    // The low bits 0111 mark the kind of word. The arguments are not masked, so priorities must
    // stay below 64 and cores below 256 or they spill into the next field. "Lowest" priority is
    // the larger number: thread_info(59, 24, 0, 2) is 0x020063B7.
    return 7u | lowest_prio << 4 | highest_prio << 10 | lowest_core << 16 | highest_core << 24;
}

TEST(ReadNpdm, MasksFromTheFirstThreadInfoWord)
{
    // The fallback masks allow cores 0 to 3 and priorities 4 to 63.
    const std::string kDefaults = "cores f, priorities fffffffffffffff0\n";
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes; // empty: no file
        std::string log;
    };
    // One byte short of the META header. It carries a system resource of 1 MB, yet its row expects
    // 0.0 MB: nothing may be taken from a refused file. The same goes for not_meta.
    std::vector<uint8_t> short_file = npdm(0x100000, {});
    short_file.resize(0x7F);
    std::vector<uint8_t> not_meta = npdm(0x100000, {thread_info(59, 24, 0, 2)});
    memcpy(&not_meta[0], "XXXX", 4);
    // Priorities 24 to 59 set bits 24 to 59, which is fffffffff000000, and cores 0 to 2 give 7.
    // The 0x1234560F word ends in 1111, not 0111, and has to be skipped. A range that is reversed
    // or names core 4 gives the defaults, not a clipped mask. small_aci is one byte under the 0x38
    // header; in caps_past_aci the words would end at 0x3C + 4 = 0x40, past the ACI0 size of 0x3C.
    const Case cases[] = {
        {"no_file", {}, "npdm: system resource 0.0 MB, " + kDefaults},
        {"cores_0_2_prio_24_59", npdm(0x200000, {0x1234560F, thread_info(59, 24, 0, 2)}),
         "npdm: system resource 2.0 MB, cores 7, priorities fffffffff000000\n"},
        {"core_4", npdm(0, {thread_info(59, 24, 0, 4)}),
         "npdm: system resource 0.0 MB, " + kDefaults},
        {"reversed_priorities", npdm(0, {thread_info(24, 59, 0, 2)}),
         "npdm: system resource 0.0 MB, " + kDefaults},
        {"reversed_cores", npdm(0, {thread_info(59, 24, 3, 1)}),
         "npdm: system resource 0.0 MB, " + kDefaults},
        {"only_the_first_word", npdm(0, {thread_info(63, 0, 1, 1), thread_info(59, 24, 0, 2)}),
         "npdm: system resource 0.0 MB, cores 2, priorities ffffffffffffffff\n"},
        {"small_aci", npdm(0, {thread_info(59, 24, 0, 2)}, 0x37),
         "npdm: system resource 0.0 MB, " + kDefaults},
        {"caps_past_aci", npdm(0, {thread_info(59, 24, 0, 2)}, 0, 0x3C),
         "npdm: system resource 0.0 MB, " + kDefaults},
        {"short_file", short_file, "npdm: system resource 0.0 MB, " + kDefaults},
        {"not_meta", not_meta, "npdm: system resource 0.0 MB, " + kDefaults},
    };
    std::string data = fresh_dir("npdm");
    fs::create_directories(data + "exefs");
    snprintf(g_datadir, sizeof g_datadir, "%s", data.c_str());
    for (const Case &c : cases) {
        // Removed first so that a row without bytes does not read the file of the row before.
        fs::remove(data + "exefs/main.npdm");
        if (!c.bytes.empty())
            std::ofstream(data + "exefs/main.npdm", std::ios::binary)
                .write((const char *)c.bytes.data(), (std::streamsize)c.bytes.size());
        LogCapture log;
        read_npdm();
        EXPECT_EQ(log.text(), c.log) << c.name;
    }
}

TEST(UserFolders, InsideAndOutsideTheApplicationFolder)
{
    std::string root = fresh_dir("user");
    std::string app = root + "appdata/TROQRecomp/";
    fs::create_directories(app + "games/Game");
    fs::create_directories(root + "elsewhere/Game");
    fs::create_directories(root + "elsewhere/Old");
    setenv("APPDATA", (root + "appdata").c_str(), 1);
    KivModule m = {};
    // The old_layout message below contains this id as a folder name of 16 hex digits.
    m.title_id = 0x0100ABCD00000000ull;
    g_mod = &m;

    struct Case {
        const char *name;
        std::string dir, game;
        std::string conf, state, cache, log;
    };
    const std::string outside = root + "elsewhere/Game/";
    const std::string old = root + "elsewhere/Old/";
    // A game under APPDATA/TROQRecomp keeps its relative path, games/Game, below each of config,
    // state and cache. A game anywhere else has all three kinds in its own folder.
    const Case cases[] = {
        {"inside", app + "games/Game/", "Game", app + "config/games/Game/",
         app + "state/games/Game/", app + "cache/games/Game/", ""},
        {"outside", outside, "Game", outside, outside, outside, ""},
        {"old_layout", old, "Game", old, old, old,
         root +
             "elsewhere/Old/Game and its files were left by an older version: this one keeps "
             "them in " +
             root + "elsewhere/Old/0100ABCD00000000/ (docs/DEPRECATIONS.md)\n"},
    };
    for (const Case &c : cases) {
        set_game(c.dir, c.game);
        LogCapture log;
        user_folders();
        EXPECT_EQ(g_confdir, c.conf) << c.name;
        EXPECT_EQ(g_statedir, c.state) << c.name;
        EXPECT_EQ(g_cachedir, c.cache) << c.name;
        EXPECT_EQ(log.text(), c.log) << c.name;
        // For the "inside" row nothing in the test creates this folder, so user_folders must have
        // done it.
        EXPECT_TRUE(fs::is_directory(c.conf)) << c.name;
    }

    // A kind folder that cannot be created leaves that kind beside the game.
    fs::remove_all(app + "state");
    // A regular file now holds the name "state", so state/games/Game cannot be created below it.
    // The fallback works per kind: state moves beside the game while config stays where it was.
    std::ofstream(app + "state") << "in the way\n";
    set_game(app + "games/Game/", "Game");
    LogCapture log;
    user_folders();
    EXPECT_EQ(g_statedir, app + "games/Game/");
    EXPECT_EQ(g_confdir, app + "config/games/Game/");
    EXPECT_EQ(log.text(), "cannot create " + app +
                              "state/games/Game, so the game's files of "
                              "that kind stay beside it\n");
    // The environment and g_mod outlast the test, and m is about to go out of scope.
    unsetenv("APPDATA");
    g_mod = nullptr;
}

// The program itself, started on prepared game folders whose code module or executables
// are wrong: each run ends with its reason and status 1.
TEST(StartUp, RefusedModulesAndExecutablesEndTheRun)
{
    std::string root = fresh_dir("run");
    // An NSO of the guest fixture whose build id is not the one the good module recorded.
    std::string other_nso = root + "other.nso";
    // The good module records build id B1D00102, so packing the same guest with 0123 gives an
    // executable that differs from it in identity.
    std::string pack = std::string(TROQ_NXPACK) + " nso " + TROQ_BINARY_DIR +
                       "/runtime_fixtures/guest.elf " + other_nso + " --build-id=0123";
    ASSERT_EQ(system(pack.c_str()), 0) << pack;
    struct Case {
        const char *name;
        const char *module; // fixture module copied as the game's, or null for a text file
        bool exe;           // with Game_data/exefs/main
        std::string want;   // the end of the run's output; GAME stands for the game folder
    };
    // The rows stop at successive points of start-up. Only build_id gets as far as reading the
    // executables, so it alone needs exefs/main; mods_null has to be refused without one.
    const Case cases[] = {
        {"abi", "abi7", false, "FATAL: The recompiled code is from another TROQRecomp version.\n"},
        {"not_pe", nullptr, false,
         "Cannot load the recompiled code: GAMEGame_code.dll\nnot a PE image: no MZ header\n"
         "FATAL: Could not load the game's recompiled code.\n"},
        {"no_export", "noexport", false,
         "GAMEGame_code.dll is not a TROQRecomp module\n"
         "FATAL: Could not load the game's recompiled code.\n"},
        {"mods_null", "modsnull", false,
         "FATAL: The recompiled code names no game executable to start.\n"},
        {"build_id", "good", true,
         "WARNING: module main is not the one that was recompiled (different build id).\n"
         "FATAL: Could not load the game executables from GAMEGame_data/exefs/\n"},
    };
    for (const Case &c : cases) {
        std::string game = root + c.name + "/Game/";
        // Every game has its data folder: it is indexed before the executables are loaded.
        fs::create_directories(game + "Game_data");
        if (c.module)
            fs::copy_file(kFixtures + c.module + "_code.dll", game + "Game_code.dll");
        else
            std::ofstream(game + "Game_code.dll") << "this is not a library\n";
        if (c.exe) {
            fs::create_directories(game + "Game_data/exefs");
            fs::copy_file(other_nso, game + "Game_data/exefs/main");
        }
        // --game names the folder, and the program looks for Game_code.dll inside it. The private
        // APPDATA keeps the run away from the user's own settings, and 2>&1 puts messages from
        // both streams into the one pipe that is read.
        std::string cmd = "APPDATA='" + root +
                          "appdata' '" TROQ_BINARY_DIR "/TROQRecomp' '--game=" + root + c.name +
                          "/Game' -H 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        // Reads to the end of the output before pclose: a child still writing could otherwise
        // block on a full pipe or be ended by SIGPIPE, which would change its status.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int st = pclose(p);
        // WEXITSTATUS has a meaning only after a normal exit. A run killed by a signal fails here
        // either way, as the shell passes the signal on or exits with 128 plus its number.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << c.name << ": " << out;
        std::string want = c.want;
        // Each pass replaces one GAME, so "GAMEGame_code.dll" ends up as the folder followed by
        // Game_code.dll. The loop ends only if the folder's path does not itself contain GAME in
        // capitals.
        for (size_t at; (at = want.find("GAME")) != std::string::npos;)
            want.replace(at, 4, game);
        // Keeps the subtraction below from wrapping round when the output is shorter than
        // expected.
        ASSERT_GE(out.size(), want.size()) << c.name << ": " << out;
        // Compares the tail only: earlier output is free to vary, but nothing may follow the
        // reason.
        EXPECT_EQ(out.substr(out.size() - want.size()), want) << c.name;
    }
}

// A module that faults in its own start-up code is reported by the crash handler, not
// ended silently by the signal; the report ends the run with status 1.
TEST(StartUp, AFaultInTheModuleDescriptorIsReported)
{
    std::string game = fresh_dir("crash") + "Game/";
    // No Game_data folder is made, as the fault has to be reported before the data is needed.
    fs::create_directories(game);
    fs::copy_file(kFixtures + "crash_code.dll", game + "Game_code.dll",
                  fs::copy_options::overwrite_existing);
    // substr drops the trailing slash, so the argument ends in /Game as in the test above.
    std::string cmd = "APPDATA='" + game + "appdata' '" TROQ_BINARY_DIR "/TROQRecomp' '--game=" +
                      game.substr(0, game.size() - 1) + "' -H 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << out;
    // The address differs between runs, so the report is searched for its fixed parts, and other
    // lines may stand between them.
    EXPECT_NE(out.find("*** Crash (exception b) at host pc="), std::string::npos) << out;
    EXPECT_NE(out.find("FATAL: The game crashed (invalid memory access). See the .log.\n"),
              std::string::npos)
        << out;
}

} // namespace
