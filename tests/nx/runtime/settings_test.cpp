// The settings engine against real files in a temporary folder: the line reader, the
// file created at first start, hand edits, overrides, the two-poll rule, start-only keys,
// in-game changes, the launcher's own sections, the listing, and the runtime's setters.
#include "nx/runtime/settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/deadline.h"
#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "common/utilities/log.h"
#include "nx/runtime/platform/backend/backend.h"
#include "nx/runtime/runtime.h"
#include "nx/runtime/unattended.h"

// The front end's apply function, as the real one: its own table first; other keys go to
// the unattended-run settings. Every key offered past the table is recorded.
static std::vector<std::string> g_offered;
// The engine hands keys here that its own tables do not hold. A result of 1 says the key was taken
// by the front end's table; otherwise the answer is whatever unattended_ini gives.
int backend_ini(const char *key, const char *value)
{
    if (const IniOpt *o = ini_find(g_backend_ini, key)) {
        ini_read(o, value);
        return 1;
    }
    // Recorded before unattended_ini sees it, so a key that nothing accepts still shows up in
    // g_offered. HandEditKeepsUnknownAndDeprecatedKeys depends on that to see where "mystery"
    // went.
    g_offered.push_back(key);
    return unattended_ini(key, value);
}
void kiv_save_before_exit(void) {}

using namespace std::string_literals;

namespace {

// Restores every runtime option to its default and starts the engine afresh.
void fresh_engine()
{
    // The engine's own state goes first, then the option variables. Those are process globals that
    // ini_reset is not relied on to restore, so the loop reads every default back through
    // ini_read. A table slot without options is skipped, a table ends at its null key, and an
    // option without a default keeps its value.
    ini_reset();
    for (const IniSec &sec : INI_SECS)
        for (const IniTable &t : sec.tables)
            if (t.opts)
                for (const IniOpt *o = t.opts; o->key; o++)
                    if (o->def)
                        ini_read(o, o->def);
    // Cleared so that a test sees just the keys offered by its own ini_open calls.
    g_offered.clear();
    // Set by hand because the frame limit belongs to the unattended-run settings, outside
    // INI_SECS; -1 is the value the launcher test takes as "not applied".
    g_maxframes = -1;
}

// Gives each test an empty folder and an engine at its defaults. The path names no file yet: a
// test either writes one before ini_open or lets ini_open create it. The options outlive a test,
// so they are reset on both sides, which also covers the plain TESTs that do not use this fixture.
class Settings : public ::testing::Test {
  protected:
    TmpDir tmp{"settings"};
    // Both strings are built from tmp, so tmp has to stay declared before them: members are
    // initialised in declaration order.
    std::string dir = tmp.path, path = tmp / "game.ini";
    void SetUp() override
    {
        // The name ends up in the header of a written file ("settings for game"), so DEFAULT_FILE
        // matches byte for byte only with this value.
        snprintf(g_exename, sizeof g_exename, "game");
        fresh_engine();
    }
    void TearDown() override { fresh_engine(); }
};

// The file a first start writes, with every default and help comment.
const char DEFAULT_FILE[] =
    "; =====================================================================\n"
    "; TROQRecomp settings for game\n"
    ";  Edit a value and save: most settings apply while the game runs.\n"
    ";  These apply when the game starts again: docked, fullscreen,\n"
    ";  language, force_visible, resolution, anisotropy, memory_gb,\n"
    ";  heap_max_mb, gpu_sync_trace, profile.\n"
    ";  Keys in game: F1 help, F2 the game's menu, F3 screenshot,\n"
    ";  F4 FPS limit, F5 thread dump, F11 or Alt+Enter fullscreen.\n"
    "; =====================================================================\n"
    "\n[Display]\n"
    "; 1 = TV mode (1920x1080 / 1600x900 games), 0 = handheld mode (1280x720)\n"
    "docked=1\n"
    "; 1 = start in fullscreen (not in timed test runs). -f or --fullscreen=0 sets it for one "
    "run.\n"
    ";   F11 or Alt+Enter switches while playing without changing this setting\n"
    "fullscreen=0\n"
    "; Game language: 0 Japanese, 1 English (US), 2 French, 3 German, 4 Italian, 5 Spanish,\n"
    ";   6 Chinese, 7 Korean, 8 Dutch, 9 Portuguese, 10 Russian, 11 Taiwanese, 12 English (UK),\n"
    ";   13 French (Canada), 14 Spanish (Latin America), 15 Chinese (Simplified), 16 Chinese "
    "(Traditional),\n"
    ";   17 Portuguese (Brazil)\n"
    "language=1\n"
    "\n[Graphics]\n"
    "; Occlusion: 0 = original estimates, 1 = always visible, 2 = conservative current-view GPU "
    "results\n"
    "force_visible=0\n"
    "; 0 = draw both sides of depth-tested 3D geometry; UI facing stays as the game requests\n"
    "backface_culling=1\n"
    "; Internal 3D resolution: 1 = native, 2 = double, 0.75 / 0.5 = faster\n"
    "resolution=1\n"
    "; 0 = disable shadow maps (more FPS)\n"
    "shadows=1\n"
    "; 1 = images are shown only on a refresh of the display, so nothing tears. 0 = no wait for "
    "the refresh: the\n"
    ";   newest image is shown on the next one where the display can do that, else at once (which "
    "may tear).\n"
    ";   A display that can do neither waits for the refresh as 1 does\n"
    "vsync=1\n"
    "; Texture filtering at an angle: 0 = as the game asks. 2 to 16 = at least that much (sharper "
    "floors and roads\n"
    ";   in 3D games, a little more GPU work)\n"
    "anisotropy=0\n"
    "\n[Performance]\n"
    "; game = the pace the game asks for, as on the console: 60 FPS, or 30 for a game made for "
    "30.\n"
    ";   0 = unlimited (a window shows at most one image per refresh unless images tear).\n"
    ";   10 to 1000 = that many FPS.\n"
    ";   A game that advances once per image changes speed with it: 30 runs a 60 FPS game at half "
    "speed.\n"
    ";   F4 turns the limit off and on\n"
    "fps_limit=game\n"
    "; Game memory: 0 or 4 = 3.2 GB, as on the console; 6 or 8 = more than the console has.\n"
    ";   A game that runs out of memory with 3.2 GB needs 6\n"
    "memory_gb=0\n"
    "; The most heap the game can allocate, in MB: 0 = as much as the memory allows\n"
    "heap_max_mb=0\n"
    "\n[On-screen controls]\n"
    "; Show an adaptive input guide over the game; F6 toggles it\n"
    "input_prompts=1\n"
    "; The game's touch screen: 1 = fingers, 2 = fingers and the mouse's left button, 0 = off\n"
    "touch=2\n"
    "\n[Controllers]\n"
    "\n[Network]\n"
    "; 1 = host networking. Known console service domains are blocked by the resolver, not by an "
    "IP firewall.\n"
    ";   0 = report offline and restrict outbound destinations to loopback. This is not a network "
    "sandbox\n"
    "network=0\n"
    "\n[Debug]\n"
    "; Log detail: 1 = normal, 2 = everything (slow)\n"
    "log=1\n"
    "; 1 = a service command the runtime doesn't know answers success (logged as [undeclared]), 0 "
    "= it fails with UnknownCommandId, as on a console\n"
    "auto_stub_ipc=1\n"
    "; 1 = save the data of each new compute shader to captures/compute, and every new shader's\n"
    ";   kiv-shaderc corpus entry to captures/shaders, for debugging\n"
    "diag=0\n"
    "; 1 = log and wait for every draw/dispatch (very slow), 2 = wait at frame completion, 3 = "
    "trace and wait for dispatches only, 4 = conservative GPU draw barriers, 5 = route guest "
    "compute to graphics queue (experimental)\n"
    "gpu_sync_trace=0\n"
    "; 1 = write profile.txt every 10 seconds (CPU profiler, Linux only)\n"
    "profile=0\n";

// 64-bit FNV-1a, computed here apart from the engine so that g_ini_hash can be checked against the
// file's real bytes. The loop variable is unsigned: with a signed char, a byte of 0x80 or more
// would be sign-extended and flip the upper bits of the hash too.
uint64_t fnv(const std::string &s)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

} // namespace

// Feeds the line reader one text that holds its edge cases and expects seven pairs in order, each
// with the section in force at that point. Comments, blank lines and lines without '=' yield no
// pair.
TEST(SettingsReader, LinesKeysAndSections)
{
    // The text opens with a UTF-8 byte order mark, which must not become part of the first key.
    // Two headers probe the title limit: 31 bytes are kept, while 32 bytes give an empty section.
    // The header without ']' also empties the section, so "a" does not stay under Display. A value
    // starts after the first '=', hence "b=c", and the last line has no newline.
    std::string text = "\xEF\xBB\xBF"
                       "top = 1\n"
                       "  ; comment\n"
                       "# comment\n"
                       "\t\n"
                       "[Display]\r\n"
                       "docked\t =\t 0 \t\r\n"
                       "no equals sign\n"
                       "[an unterminated section\n"
                       "a=b=c\n"
                       "[0123456789012345678901234567890]\n"
                       "long31=x\n"
                       "[01234567890123456789012345678901]\n"
                       "long32=y\n"
                       "empty=\n"
                       "[Last]\n"
                       "tail=end";
    struct Pair {
        const char *section, *key, *value;
    } want[] = {
        {"", "top", "1"},        {"Display", "docked", "0"},
        {"", "a", "b=c"},        {"0123456789012345678901234567890", "long31", "x"},
        {"", "long32", "y"},     {"", "empty", ""},
        {"Last", "tail", "end"},
    };
    KivIni r;
    kiv_ini_start(&r, text.data());
    char *key, *value;
    for (const Pair &w : want) {
        // An assertion that ends the test, because key and value have not been set if the very
        // first call finds no pair.
        ASSERT_EQ(kiv_ini_next(&r, &key, &value), 1) << w.key;
        EXPECT_STREQ(r.section, w.section) << w.key;
        EXPECT_STREQ(key, w.key);
        EXPECT_STREQ(value, w.value) << w.key;
    }
    EXPECT_EQ(kiv_ini_next(&r, &key, &value), 0);
}

// A first start writes the complete file, and that text must be a fixed point: reading it and
// writing it again changes nothing.
TEST_F(Settings, MissingFileIsCreatedWithEveryDefault)
{
    ini_open(path.c_str());
    std::string got = get_file(path);
    EXPECT_EQ(got, DEFAULT_FILE);
    // The engine remembers the hash of what it wrote, so its own write is not taken for an outside
    // edit by the next poll.
    EXPECT_EQ(g_ini_hash, fnv(got));
    EXPECT_EQ(g_ini_started, 1);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // A second start reads it back unchanged.
    fresh_engine();
    ini_open(path.c_str());
    EXPECT_EQ(get_file(path), DEFAULT_FILE);
}

// Mixes the kinds of line a user may leave behind: a value out of range, one that does not parse,
// an unknown key, two deprecated keys, and a known key under the wrong header. What is applied and
// what is written back are checked apart, since they differ.
TEST_F(Settings, HandEditKeepsUnknownAndDeprecatedKeys)
{
    put_file(path, "[Graphics]\n"
                   "mystery = 42\n"
                   "resolution=9\n"
                   "shadows=0\n"
                   "idioma=3\n"
                   "[Debug]\n"
                   "renderer=gl\n"
                   "vsync=abc\n");
    // Set up before ini_open, because the notice about deprecated keys is logged during the
    // start-up read.
    LogCapture log;
    ini_open(path.c_str());
    // The range of resolution ends at 4, so 9 runs as 4 while the file keeps the user's 9.
    EXPECT_EQ(g_opt_resf, 4.0f);
    EXPECT_EQ(g_opt_shadows, 0);
    EXPECT_EQ(g_opt_vsync, 1); // does not parse: unchanged
    EXPECT_EQ(g_opt_lang, 1);  // a deprecated key does nothing
    std::string got = get_file(path);
    // Values are written back as the user gave them; only [Other] and [Deprecated] move.
    EXPECT_NE(got.find("\nresolution=9\n"), std::string::npos);
    // The line stood under [Debug], yet the key is recognised by name. The tail checked below
    // shows that it did not end up under [Other].
    EXPECT_NE(got.find("\nvsync=abc\n"), std::string::npos);
    // Starts at the last engine key of the default file, so the comparison also proves that
    // nothing else comes between the engine's sections and these two. The spaces around '=' in
    // "mystery = 42" are gone after the rewrite.
    const char *tail = "profile=0\n"
                       "\n[Other]\n"
                       "mystery=42\n"
                       "\n[Deprecated]\n"
                       "; keys an older version used, which do nothing now (docs/DEPRECATIONS.md): "
                       "delete them, or use Settings > App >\n"
                       ";   Clean old settings in the launcher\n"
                       "; idioma: now language\n"
                       "idioma=3\n"
                       "; renderer: Vulkan is the only renderer\n"
                       "renderer=gl\n";
    // Guards the subtraction in the next check: the sizes are unsigned, so a shorter file would
    // wrap round to a huge position and make substr throw.
    ASSERT_GE(got.size(), strlen(tail));
    EXPECT_EQ(got.substr(got.size() - strlen(tail)), tail);
    EXPECT_NE(log.text().find("settings: " + path +
                              " keeps 2 keys this version does not use "
                              "(idioma, renderer), under [Deprecated]: delete them, or use "
                              "Settings > App > Clean old settings in the launcher\n"),
              std::string::npos);
    // The unknown key went to the front end's fallback; the deprecated ones did not.
    EXPECT_EQ(g_offered, std::vector<std::string>{"mystery"});
}

// The launcher keeps its own sections in this file; a rewrite must give them back byte for
// byte, past any cap, and must not apply their keys as settings.
TEST_F(Settings, LauncherSectionsSurviveRewritesWhole)
{
    // Large input on purpose: 200 mod keys, one list value holding all their long names, and 150
    // unknown keys for [Other]. A fixed limit on keys or on value length would show as lost lines.
    std::string mods, other, order;
    for (int i = 0; i < 200; i++) {
        mods += "mod_" + std::to_string(i) + "=" + std::to_string(i & 1) + "\n";
        order += (i ? "," : "") + std::string("mod_with_a_long_name_") + std::to_string(i);
    }
    for (int i = 0; i < 150; i++)
        other += "extra_" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
    // Makes sure the list really exceeds 2047 bytes, the longest value the engine keeps in its own
    // sections (see OverlongValues). In a launcher section the same length must survive.
    ASSERT_GT(order.size(), 2047u);
    // What the owner of a section may write that the engine's own lines never hold: repeated
    // keys, comments, lines without '=', odd spacing, a header repeated later, a title of 32
    // bytes or more, and a NUL byte.
    const std::string launcher = "[Launcher]\n"
                                 "; chosen in the launcher\n"
                                 "translation=es\n"
                                 "translation = en\n"
                                 "  recent files\n"
                                 "ui_language=2\n";
    // A second block under a title already used. It has to come back as its own block after
    // [Mods], not merged into the first.
    const std::string launcher2 = "[Launcher]\nlast=1\n";
    // The line reader reports such a long title as an empty section, and keys without a section
    // are engine settings. Unless the title itself is recognised as foreign, docked=0 would be
    // applied.
    const std::string long_title = "[A section title of thirty-two or more bytes]\n"
                                   "docked=0\n";
    // The s suffix keeps the full length of the literal; built from a plain C string, the text
    // would end at the NUL.
    const std::string nul = "[Notes]\nnote=a\0b\nafter=nul\n"s;
    // Engine and launcher sections alternate, so the rewrite has to pull them apart: [Graphics]
    // and [Other] go into the engine's part, and the rest is gathered behind it. The frames=1 line
    // inside [Mods] is a real key of the unattended-run settings, used here as bait.
    put_file(path, launcher + "\n[Graphics]\nresolution=2\n[Mods]\n" + mods + "frames=1\norder=" +
                       order + "\n[Other]\n" + other + launcher2 + long_title + "\n\n" + nul);
    ini_open(path.c_str());
    EXPECT_EQ(g_opt_resf, 2.0f);
    EXPECT_EQ(g_maxframes, -1) << "a key of the launcher's section was applied";
    EXPECT_EQ(g_opt_docked, 1) << "a key under a long foreign title was applied";
    std::string got = get_file(path);
    EXPECT_NE(got.find("\nresolution=2\n"), std::string::npos);
    EXPECT_NE(got.find("\n[Other]\n" + other), std::string::npos);
    // Each block where it stood among the others, whole.
    std::string blocks = "\n" + launcher + "\n[Mods]\n" + mods + "frames=1\norder=" + order +
                         "\n\n" + launcher2 + "\n" + long_title + "\n" + nul;
    ASSERT_GE(got.size(), blocks.size());
    EXPECT_EQ(got.substr(got.size() - blocks.size()), blocks);
    // Their keys are not the engine's: no second copy of them elsewhere.
    EXPECT_EQ(got.find("translation="), got.rfind("translation=e"));
    // The first and last match being equal means the text occurs once. The default docked=1 under
    // [Display] does not match, so a second hit could only be a copy taken from the long-titled
    // block.
    EXPECT_EQ(got.find("\ndocked=0\n"), got.rfind("\ndocked=0\n"));
    // Stable: rewriting what was written gives the same bytes.
    fresh_engine();
    // A rewrite that added a blank line or moved a block would let the file drift at every start;
    // this second pass catches that.
    ini_open(path.c_str());
    EXPECT_EQ(get_file(path), got);
}

// A NUL byte in the engine's own sections is a character of its line: nothing after it is
// lost, and the line itself comes back as it was.
TEST_F(Settings, NulByteEndsNeitherItsLineNorTheFile)
{
    // The s suffix matters here as well: without it the file would stop at "mystery=x" and the
    // test would prove nothing.
    put_file(path, "[Graphics]\nmystery=x\0y\nshadows=0\n[Launcher]\nkept=1\n"s);
    ini_open(path.c_str());
    EXPECT_EQ(g_opt_shadows, 0) << "the key after the NUL was not read";
    std::string got = get_file(path);
    EXPECT_NE(got.find("\nshadows=0\n"), std::string::npos);
    EXPECT_NE(got.find("\n[Other]\nmystery=x\0y\n"s), std::string::npos);
    EXPECT_NE(got.find("\n[Launcher]\nkept=1\n"), std::string::npos);
}

// An override acts on the running value, while the file keeps what the user saved. The test
// follows that split through the start, an in-game change and an outside edit.
TEST_F(Settings, OverrideChangesOneRunNotTheFile)
{
    // Neither key has a section header above it; both are still read as engine settings.
    put_file(path, "vsync=1\nshadows=1\n");
    static char zero[] = "0";
    // Overrides are registered before ini_open, which applies them over the file's values and
    // reports the names it does not know.
    ini_override("vsync", zero);
    ini_override("no_such_key", zero);
    ini_override("game", zero);
    LogCapture log;
    ini_open(path.c_str());
    EXPECT_EQ(g_opt_vsync, 0);
    // An exact match, so "game" must cause no message even though it is not a setting: --game is
    // how a run picks its game.
    EXPECT_EQ(log.text(), "settings: --no_such_key is not a setting, so it does nothing\n");
    EXPECT_NE(get_file(path).find("\nvsync=1\n"), std::string::npos);
    // In-game changes of an overridden key do nothing; others are saved by the next poll.
    EXPECT_EQ(ini_set("vsync", "1"), 0);
    // The return value tells the two cases apart: 1 when the change is taken, 0 when an override
    // holds the key. A single poll is enough to save it, as there is no outside edit to wait for.
    EXPECT_EQ(ini_set("shadows", "0"), 1);
    ini_poll(0);
    std::string got = get_file(path);
    EXPECT_NE(got.find("\nvsync=1\n"), std::string::npos);
    EXPECT_NE(got.find("\nshadows=0\n"), std::string::npos);
    // The override also wins over an outside edit.
    std::string edited = got;
    // Adds one space after the value: the bytes differ, so the engine sees an edit, but the
    // setting still reads as 1. Two polls follow because an edit is applied on the second.
    edited.replace(edited.find("\nvsync=1\n"), 9, "\nvsync=1 \n");
    put_file(path, edited);
    ini_poll(0);
    ini_poll(0);
    EXPECT_EQ(g_opt_vsync, 0);
}

// An edit is taken up once two polls in a row have found it, so a file caught while an editor is
// still saving it is not applied half done. The first poll must change neither the options nor the
// file.
TEST_F(Settings, EditAppliesOnSecondPollAndStartOnlyKeysWait)
{
    ini_open(path.c_str());
    ini_poll(0); // no edit: nothing happens
    EXPECT_EQ(get_file(path), DEFAULT_FILE);
    std::string edited = DEFAULT_FILE;
    // Each length equals that of the text replaced (9 for "shadows=1", 12 for "resolution=1"). One
    // key applies while running and the other at the next start, so both rules are tested with one
    // edit.
    edited.replace(edited.find("shadows=1"), 9, "shadows=0");
    edited.replace(edited.find("resolution=1"), 12, "resolution=2");
    edited += "\n[Mods]\nm=1\n";
    put_file(path, edited);
    LogCapture log;
    ini_poll(0);
    EXPECT_EQ(g_opt_shadows, 1) << "applied on the first poll";
    EXPECT_EQ(get_file(path), edited);
    ini_poll(0);
    EXPECT_EQ(g_opt_shadows, 0);
    EXPECT_EQ(g_opt_resf, 1.0f) << "a start-only key changed while running";
    EXPECT_EQ(log.text(), "settings: " + path + " reloaded\n");
    // Written back in canonical form with the new value, waiting for the next start.
    std::string got = get_file(path);
    // The file must keep the user's 2 although the game still runs at 1. Writing the running value
    // back would lose the edit before the next start could use it.
    EXPECT_NE(got.find("\nresolution=2\n"), std::string::npos);
    EXPECT_NE(got.find("\n[Mods]\nm=1\n"), std::string::npos);
    // After the reload the hash is that of the rewritten file, not of the edit, so the next poll
    // finds nothing new and leaves the file alone.
    EXPECT_EQ(g_ini_hash, fnv(got));
    ini_poll(0);
    EXPECT_EQ(get_file(path), got);
    fresh_engine();
    ini_open(path.c_str());
    EXPECT_EQ(g_opt_resf, 2.0f);
}

// Both sides change the file's contents at once: the game turns shadows off, and an editor turns
// vsync off in a copy that still says shadows=1. The result must hold both changes, with the
// recorded one winning for its own key.
TEST_F(Settings, InGameChangesSurviveAnOutsideEdit)
{
    ini_open(path.c_str());
    ini_set("shadows", "0");
    // The running value is set here by hand, beside the one ini_set recorded for the file.
    g_opt_shadows = 0;
    std::string edited = DEFAULT_FILE;
    edited.replace(edited.find("vsync=1"), 7, "vsync=0");
    put_file(path, edited);
    // The exit poll writes pending changes at once, even while the file is being edited.
    ini_poll(1);
    // One exit poll has to do for this: no second poll would come to confirm the edit.
    EXPECT_EQ(g_opt_vsync, 0);
    EXPECT_EQ(g_opt_shadows, 0);
    std::string got = get_file(path);
    EXPECT_NE(got.find("\nvsync=0\n"), std::string::npos);
    EXPECT_NE(got.find("\nshadows=0\n"), std::string::npos);

    // A change recorded in the game is written even when the file was deleted meanwhile.
    std::filesystem::remove(path);
    // The file is gone at this point, so the poll has to create it again from what the engine
    // holds. That is why the earlier shadows=0 is expected back along with the new docked=0.
    ini_set("docked", "0");
    ini_poll(0);
    got = get_file(path);
    EXPECT_NE(got.find("\ndocked=0\n"), std::string::npos);
    EXPECT_NE(got.find("\nshadows=0\n"), std::string::npos);
}

// The limit is 2047 bytes for a value. At 2047 it is kept whole; at 2048 the key is dropped
// entirely, not cut short.
TEST_F(Settings, OverlongValues)
{
    std::string v2047(2047, 'a'), v2048(2048, 'b');
    put_file(path, "k1=" + v2047 + "\nk2=" + v2048 + "\nk3=" + v2048 + "\n");
    LogCapture log;
    ini_open(path.c_str());
    std::string got = get_file(path);
    EXPECT_NE(got.find("\nk1=" + v2047 + "\n"), std::string::npos);
    EXPECT_EQ(got.find("k2="), std::string::npos);
    // Both k2 and k3 are too long, but the log holds a single line naming k2: the first one is
    // reported and the later one adds no message.
    EXPECT_EQ(log.text(), "settings: " + path +
                              "'s k2 is longer than 2047 bytes: it is not "
                              "read, and the rewritten file drops it\n");
}

TEST_F(Settings, UnreadableAndUnwritableFiles)
{
    // A folder where the file should be cannot be read: the defaults apply and it stays.
    std::filesystem::create_directory(path);
    {
        // The block ends this capture before the second half starts its own, so each log can be
        // compared as a whole.
        LogCapture log;
        // Moved away from the default first, so that reading 1 afterwards proves ini_open applied
        // the defaults itself.
        g_opt_shadows = 0;
        ini_open(path.c_str());
        EXPECT_EQ(g_opt_shadows, 1);
        EXPECT_TRUE(std::filesystem::is_directory(path));
        EXPECT_EQ(log.text(),
                  "settings: " + path +
                      " could not be read, so the defaults apply and it is left as it is\n");
    }
    // A folder that does not exist cannot take the temporary file; the message comes once.
    fresh_engine();
    std::string missing = dir + "/no/such/game.ini";
    LogCapture log;
    ini_open(missing.c_str());
    // ini_open has already tried to create the file and logged the failure. This second attempt
    // must report -1 again yet add nothing to the log, which the exact comparison below confirms.
    EXPECT_EQ(ini_write(), -1);
    EXPECT_EQ(log.text(),
              "settings: " + missing +
                  ".tmp could not be written, so changes made in the game are not saved\n");
}

// Something other than a plain file of sensible size where the settings file should be:
// start-up neither waits nor reads it, the defaults apply and it is left as it is.
TEST_F(Settings, OddFilesInPlaceOfTheSettingsAreRefused)
{
    // Each case puts one kind of object at the path. An ASSERT inside these functions leaves just
    // the function itself, not the test.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"a link to a device",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"a 2 GiB file",
         [](const std::string &p) {
             // ftruncate extends the new file to 2147483648 bytes, one more than a 32-bit signed
             // integer can hold. The ll suffix makes the shift 64-bit; as an int it would
             // overflow.
             int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 2ll << 30), 0); // sparse: nothing is written
             close(fd);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_engine();
        // Removes what the previous case left, and does nothing on the first round. For the link
        // it removes the link itself, not the device it points to.
        std::filesystem::remove(path);
        c.make(path);
        std::string said;
        finishes_within_10s(
            [&] {
                LogCapture log; // the redirect is per thread
                ini_open(path.c_str());
                // Copied out while the capture still exists, since it ends with this function; the
                // comparison is made outside it.
                said = log.text();
            },
            [&] { release_fifo(path); });
        EXPECT_EQ(said, "settings: " + path +
                            " could not be read, so the defaults apply and it is left as it is\n");
        EXPECT_EQ(g_opt_shadows, 1);
        // A poll, and an exit poll with a change made in the game, leave it alone too.
        ini_set("shadows", "0");
        // An exit poll normally writes a pending change at once. Here it must hold back, because
        // writing would replace something that is not the engine's file.
        finishes_within_10s([&] { ini_poll(1); }, [&] { release_fifo(path); });
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // lstat looks at the path itself, so a link replaced by a file would show as regular. The
        // 2 GiB file is regular too; its size tells it from a freshly written settings file, which
        // stays far below 1 MiB.
        EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size < (1 << 20)) << "it was replaced";
    }
    std::filesystem::remove(path);
}

// A FIFO swapped in while the game runs must not stop the main loop's poll.
TEST_F(Settings, FifoSwappedInDuringTheRunDoesNotStopThePoll)
{
    // Starts with a normal file, so the engine already holds a hash and is in its running state
    // when the FIFO appears. Two polls follow, because the second one after a change is where an
    // edit would be read and applied.
    ini_open(path.c_str());
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    finishes_within_10s([&] { ini_poll(0); }, [&] { release_fifo(path); });
    finishes_within_10s([&] { ini_poll(0); }, [&] { release_fifo(path); });
}

// A settings file the user made private, or keeps elsewhere through a link, stays so; the
// rewrite leaves no temporary file behind.
TEST_F(Settings, RewriteKeepsALinkAndThePrivateMode)
{
    std::string real = tmp / "real.ini";
    put_file(real, "shadows=0\n");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    // The target is relative and is resolved from the link's own folder. A rewrite that renamed a
    // temporary file over the path would destroy the link, so the write has to land on real.ini.
    ASSERT_EQ(symlink("real.ini", path.c_str()), 0);
    ini_open(path.c_str());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a plain file";
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a rewrite
    // that widened access to the group or others would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The original file began with "shadows=0", with no newline before it. Finding one there
    // proves that the file behind the link was really rewritten.
    EXPECT_NE(get_file(real).find("\nshadows=0\n"), std::string::npos);
    // Two entries, the link and its target: a leftover temporary file would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(Settings, ListingShowsEveryVisibleKey)
{
    // Three options and the empty entry that ends the table. "Off|On" names the values from the
    // minimum up, giving 0=Off|1=On. In "#%" the value replaces '#', and the step of 10 over 0 to
    // 100 gives eleven choices. The line break in the first help text must come out as one space,
    // since a listing line cannot be split.
    static const IniOpt fe[] = {
        {"shown", "1", "line one\n;   line two", INI_INT, 0, &g_opt_diag, 0, 1, nullptr, "Show",
         "Off|On", 0, 0},
        {"size", "50", nullptr, INI_INT, 0, &g_opt_diag, 0, 100, nullptr, "Size", "#%", 10, 0},
        {"secret", "0", nullptr, INI_INT, INI_HIDDEN, &g_opt_diag, 0, 1, nullptr, nullptr, nullptr,
         0, 0},
        {},
    };
    // A front-end table in a page slot, taken as it is.
    INI_SECS[INI_SEC_CONTROLS].tables[0] = {fe, nullptr, nullptr};
    // Starts at the second entry, so this slot offers size and the hidden key. Its title is joined
    // to the section's, which gives "On-screen controls/Buttons".
    INI_SECS[INI_SEC_CONTROLS].tables[1] = {fe + 1, nullptr, "Buttons"};
    // Empties the stdio buffer before descriptor 1 is redirected; text still waiting in it would
    // otherwise land in the listing.
    fflush(stdout);
    std::string out = tmp / "listing";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int saved = dup(1);
    dup2(fd, 1);
    ini_list();
    // Has to come before descriptor 1 is put back, or buffered lines of the listing would go to
    // the real output and be missing from the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    INI_SECS[INI_SEC_CONTROLS].tables[0] = {};
    INI_SECS[INI_SEC_CONTROLS].tables[1] = {};
    std::string got = get_file(out);

    std::vector<std::string> lines;
    std::stringstream ss(got);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    // Three lines come from the table above: shown and size through slot 0, and size again through
    // slot 1. The hidden key has none. It ends the test on a mismatch, as the checks below index
    // into the lines.
    ASSERT_EQ(lines.size(), 18u + 3u);
    // A line has nine tab-separated columns: section, key, default, type, lowest and highest
    // value, help, menu label and choices. Empty ones keep their place, so a key without a label
    // has two tabs after its help. Float and text keys list no choices.
    struct {
        size_t line;
        const char *text;
    } want[] = {
        {0, "Display\tdocked\t1\tint\t0\t1\t1 = TV mode (1920x1080 / 1600x900 games), 0 = handheld "
            "mode (1280x720)\t\t0=0|1=1"},
        {1, "Display\tfullscreen\t0\tint\t0\t1\t1 = start in fullscreen (not in timed test runs). "
            "-f or --fullscreen=0 sets it for one run. F11 or Alt+Enter switches while playing "
            "without changing this setting\t\t0=0|1=1"},
        {5, "Graphics\tresolution\t1\tfloat\t0.25\t4\tInternal 3D resolution: 1 = native, 2 = "
            "double, 0.75 / 0.5 = faster\t\t"},
        {8, "Graphics\tanisotropy\t0\tint\t0\t16\tTexture filtering at an angle: 0 = as the game "
            "asks. 2 to 16 = at least that much (sharper floors and roads in 3D games, a little "
            "more GPU work)\t\t0=0|1=1|2=2|3=3|4=4|5=5|6=6|7=7|8=8|9=9|10=10|11=11|12=12|13=13|"
            "14=14|15=15|16=16"},
        {9, "Performance\tfps_limit\tgame\ttext\t0\t0\tgame = the pace the game asks for, as on "
            "the console: 60 FPS, or 30 for a game made for 30. 0 = unlimited (a window shows at "
            "most one image per refresh unless images tear). 10 to 1000 = that many FPS. A game "
            "that advances once per image changes speed with it: 30 runs a 60 FPS game at half "
            "speed. F4 turns the limit off and on\t\t"},
        {12, "On-screen controls\tshown\t1\tint\t0\t1\tline one line two\tShow\t0=Off|1=On"},
        {13, "On-screen controls\tsize\t50\tint\t0\t100\t\tSize\t"
             "0=0%|10=10%|20=20%|30=30%|40=40%|50=50%|60=60%|70=70%|80=80%|90=90%|100=100%"},
        {14, "On-screen controls/Buttons\tsize\t50\tint\t0\t100\t\tSize\t"
             "0=0%|10=10%|20=20%|30=30%|40=40%|50=50%|60=60%|70=70%|80=80%|90=90%|100=100%"},
        {15, "Network\tnetwork\t0\tint\t0\t1\t1 = host networking. Known console service domains "
             "are blocked by the resolver, not by an IP firewall. 0 = report offline and restrict "
             "outbound destinations to loopback. This is not a network sandbox\t\t0=0|1=1"},
    };
    for (auto &w : want)
        EXPECT_EQ(lines[w.line], w.text) << "line " << w.line;
    EXPECT_EQ(lines[2].rfind("Display\tlanguage\t1\tint\t-2.14748e+09\t2.14748e+09\tGame language: "
                             "0 Japanese, ",
                             0),
              0u);
    // A range too wide to enumerate lists no values.
    const std::string end = "17 Portuguese (Brazil)\t\t";
    EXPECT_EQ(lines[2].substr(lines[2].size() - end.size()), end);
    // Nine columns need eight tabs, which also means that no help text may contain a tab of its
    // own.
    for (const std::string &l : lines)
        EXPECT_EQ(std::count(l.begin(), l.end(), '\t'), 8) << l;
}

// The cases run in order and share iv and fv, so input that is ignored must leave the previous
// case's result: "abc" and "nan" expect the -3 from "-99", and "" expects the 2 from " 2".
// Fractions are cut towards zero (-1.9 gives -1), trailing text after a number is dropped, and
// infinity is clamped to the maximum.
TEST(SettingsOption, ReadClampsAndIgnoresGarbage)
{
    int iv = 5;
    float fv = 1;
    const IniOpt i_opt = {"i", nullptr, nullptr, INI_INT, 0, &iv, -3,
                          10,  nullptr, nullptr, nullptr, 0, 0};
    const IniOpt f_opt = {"f", nullptr, nullptr, INI_FLOAT, 0, &fv, 0.25,
                          4,   nullptr, nullptr, nullptr,   0, 0};
    struct {
        const IniOpt *opt;
        const char *value;
        double want;
    } cases[] = {
        {&i_opt, "7", 7},      {&i_opt, "1.9", 1},  {&i_opt, "-1.9", -1},   {&i_opt, "99", 10},
        {&i_opt, "-99", -3},   {&i_opt, "abc", -3}, {&i_opt, "nan", -3},    {&i_opt, "4x", 4},
        {&i_opt, " 2", 2},     {&i_opt, "", 2},     {&f_opt, "0.75", 0.75}, {&f_opt, "9", 4},
        {&f_opt, "0.1", 0.25}, {&f_opt, "inf", 4},  {&f_opt, "oops", 4},
    };
    for (auto &c : cases) {
        ini_read(c.opt, c.value);
        // Widening to double allows one exact comparison for both types; the floats expected here,
        // such as 0.75 and 0.25, have exact binary forms.
        double got = c.opt->type == INI_INT ? iv : fv;
        EXPECT_EQ(got, c.want) << c.opt->key << "=" << c.value;
    }
    char out[32];
    // Set directly, to show that ini_format reads the option's variable and not the text last
    // given to ini_read.
    iv = -2;
    ini_format(&i_opt, out, sizeof out);
    EXPECT_STREQ(out, "-2");
    fv = 0.75f;
    ini_format(&f_opt, out, sizeof out);
    EXPECT_STREQ(out, "0.75");
}

// An option with a list of words wraps round at its ends, while one shown as a number stops there.
// From 2, onoff steps up to 0; from 100, pct stays at 100.
TEST(SettingsOption, MenuWordsAndSteps)
{
    int v = 0;
    const IniOpt onoff = {"a", nullptr, nullptr, INI_INT,       0, &v, 0,
                          2,   nullptr, "A",     "Off|On|Auto", 0, 0};
    // The last two fields are the step and an amount added for display: a stored 30 is shown as 30
    // + 50 = "80%", while steps work on the stored value and give 40 or 20.
    const IniOpt pct = {"b", nullptr, nullptr, INI_INT, 0, &v, 0, 100, nullptr, "B", "#%", 10, 50};
    // The word is chosen by distance from the minimum in steps: (20 - 10) / 10 = 1 picks "y".
    // Options whose step is 0, such as onoff and plain, move by 1.
    const IniOpt stepped = {"c", nullptr, nullptr, INI_INT,   0,  &v, 10,
                            40,  nullptr, "C",     "x|y|z|w", 10, 0};
    const IniOpt plain = {"d", nullptr, nullptr, INI_INT, 0, &v, 0, 5, nullptr, "D", nullptr, 0, 0};
    struct {
        const IniOpt *opt;
        int value;
        const char *word;
        int up, down;
    } cases[] = {
        {&onoff, 0, "Off", 1, 2},    {&onoff, 2, "Auto", 0, 1},    {&onoff, 1, "On", 2, 0},
        {&pct, 30, "80%", 40, 20},   {&pct, 100, "150%", 100, 90}, {&pct, 0, "50%", 10, 0},
        {&stepped, 20, "y", 30, 10}, {&stepped, 40, "w", 10, 30},  {&stepped, 10, "x", 20, 40},
        {&plain, 3, "3", 4, 2},      {&plain, 5, "5", 5, 4},       {&plain, 0, "0", 1, 0},
    };
    for (auto &c : cases) {
        char out[32];
        ini_word(c.opt, c.value, out, sizeof out);
        EXPECT_STREQ(out, c.word) << c.opt->key << " " << c.value;
        EXPECT_EQ(ini_step(c.opt, c.value, 1), c.up) << c.opt->key << " " << c.value;
        EXPECT_EQ(ini_step(c.opt, c.value, -1), c.down) << c.opt->key << " " << c.value;
    }
}

TEST(SettingsOption, DeprecatedNote)
{
    const char *one[] = {"idioma"};
    const char *two[] = {"idioma", "lsfg"};
    char out[512];
    // With no keys there is nothing to report, and with a zero-sized buffer nowhere to write; both
    // return 0. Otherwise the result is 1, and the wording follows the count: "1 key ... delete
    // it", "2 keys ... delete them".
    EXPECT_EQ(ini_deprecated_note(out, sizeof out, "g.ini", one, 0), 0);
    EXPECT_EQ(ini_deprecated_note(out, 0, "g.ini", one, 1), 0);
    ASSERT_EQ(ini_deprecated_note(out, sizeof out, "g.ini", one, 1), 1);
    EXPECT_STREQ(
        out, "settings: g.ini keeps 1 key this version does not use (idioma), under "
             "[Deprecated]: delete it, or use Settings > App > Clean old settings in the launcher");
    ASSERT_EQ(ini_deprecated_note(out, sizeof out, "g.ini", two, 2), 1);
    EXPECT_STREQ(
        out,
        "settings: g.ini keeps 2 keys this version does not use (idioma, lsfg), under "
        "[Deprecated]: delete them, or use Settings > App > Clean old settings in the launcher");
    // A text that does not fit is cut and still ends in a NUL: 20 bytes hold 19 characters, up to
    // "kee". The result stays 1, so it does not tell the caller about the cut.
    char small[20];
    ASSERT_EQ(ini_deprecated_note(small, sizeof small, "g.ini", two, 2), 1);
    EXPECT_STREQ(small, "settings: g.ini kee");
    EXPECT_STREQ(ini_deprecated("gamepad_buttons"),
                 "now gamepad_swap_ab; gamepad_map always applies");
    EXPECT_EQ(ini_deprecated("vsync"), nullptr);
}

// These three keys have rules beyond a plain clamp. The pointers are checked first, as a key
// missing from its table would otherwise be dereferenced.
TEST(SettingsTable, Setters)
{
    const IniOpt *fps = ini_find(g_ini_performance, "fps_limit");
    const IniOpt *heap = ini_find(g_ini_performance, "heap_max_mb");
    const IniOpt *lang = ini_find(g_ini_display, "language");
    ASSERT_TRUE(fps && heap && lang);
    // The number is cut to a whole one first. 0 means no limit, so "0.5" is unlimited; 1 and
    // negative numbers mean the game's pace (-1); what remains is brought into 10 to 1000, so 5
    // becomes 10 and 5000 becomes 1000. The word "game" matches in either case.
    struct {
        const char *value;
        int want;
    } fps_cases[] = {
        {"game", -1}, {"GAME", -1}, {"0", 0},     {"0.5", 0},     {"1", -1},  {"1.5", -1},
        {"5", 10},    {"10", 10},   {"59.9", 59}, {"5000", 1000}, {"-3", -1}, {"inf", 1000},
    };
    for (auto &c : fps_cases) {
        // A value that no case expects, so a setter that leaves the variable alone cannot pass by
        // accident.
        g_opt_fps = 12345;
        ini_read(fps, c.value);
        EXPECT_EQ(g_opt_fps, c.want) << c.value;
    }
    g_opt_fps = 30;
    // Neither text is a usable number, so the limit of 30 set just before must remain.
    ini_read(fps, "fast");
    ini_read(fps, "nan");
    EXPECT_EQ(g_opt_fps, 30);
    char text[16];
    fps_limit_text(-1, text, sizeof text);
    EXPECT_STREQ(text, "game");
    fps_limit_text(144, text, sizeof text);
    EXPECT_STREQ(text, "144");

    // Megabytes become bytes by a shift of 20 after the fraction is cut: "100.9" gives 100 << 20 =
    // 104857600. Less than 1 MB, or a negative number, means no limit of its own (0), and from
    // 8192 up the result is the size of the heap region.
    struct {
        const char *value;
        uint64_t want;
    } heap_cases[] = {
        {"0", 0},
        {"0.5", 0},
        {"-7", 0},
        {"1", 1ull << 20},
        {"100.9", 100ull << 20},
        {"8191", 8191ull << 20},
        {"8192", KIV_HEAP_REGION_SIZE},
        {"1e9", KIV_HEAP_REGION_SIZE},
    };
    for (auto &c : heap_cases) {
        g_heap_max = 1;
        ini_read(heap, c.value);
        EXPECT_EQ(g_heap_max, c.want) << c.value;
    }
    g_heap_max = 5;
    ini_read(heap, "lots");
    EXPECT_EQ(g_heap_max, 5u);

    // Languages run from 0 to 17. Anything outside falls back to 1 (English) instead of the
    // nearest end, so 18 does not become 17; a number too large for an int does the same.
    struct {
        const char *value;
        int want;
    } lang_cases[] = {{"0", 0}, {"17", 17}, {"18", 1}, {"40", 1}, {"-1", 1}, {"1e12", 1}};
    for (auto &c : lang_cases) {
        ini_read(lang, c.value);
        EXPECT_EQ(g_opt_lang, c.want) << c.value;
    }
    g_opt_lang = 1;
}

TEST(SettingsTable, KnownKeys)
{
    // Includes frames, script and press_len, which count as known although the default file does
    // not show them.
    for (const char *k : {"docked", "fps_limit", "log", "profile", "frames", "script", "press_len"})
        EXPECT_EQ(kiv_setting_known(k), 1) << k;
    // Names are compared with their case, so "Docked" is unknown. So are a deprecated key and one
    // that belongs to the launcher's section.
    for (const char *k : {"", "Docked", "idioma", "translation"})
        EXPECT_EQ(kiv_setting_known(k), 0) << k;
}
