// The game's setup from the user's dumps to a playable game: the real setup dialog on a
// private X display in both modes (extracted folders; packages with key files through the
// preparation tool and the tests' extraction program), the game it prepares played to the
// sample's lines, updates that swap in the changed parts and roll back, cancelling while a
// child program runs, and hostile inputs that must change nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"
#include "common/xvfb.h"
#include "launcher_drive.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/runtime/launcher.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/launcher_setup.h"
#include "nx/runtime/startup.h"

// The system libraries' allocations that live until the end (see tests/lsan.supp) are only
// told apart by stacks that unwind through them.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string fixture = TROQ_SETUP_FIXTURE;
const char *const KEYS = "fixture_key = 5a\n";
const char *const TITLE = "0100f2c0115b6000";

const char *const MSG_TOOL =
    "No se puede iniciar la preparación integrada. Extrae el ZIP completo del launcher.";
const char *const MSG_PACKAGES =
    "No se ha podido completar la preparación del NSP. Abre el registro de esta instalación "
    "para ver el error y la ruta de los archivos conservados, si la extracción ya había "
    "terminado.";
const char *const MSG_MAIN =
    "El ejecutable extraído no es válido. Comprueba la extracción. No se ha modificado el "
    "original.";
const char *const MSG_TITLE = "La carpeta ExeFS no corresponde al juego compatible.";
const char *const MSG_DLC =
    "No se han podido importar los DLC extraídos. Usa archivos TITULO.romfs o carpetas "
    "TITULO/romfs, con el identificador de 16 cifras del DLC.";
const char *const MSG_PUBLISH =
    "No se ha podido publicar la actualización. Cierra otras instancias del juego. La copia "
    "anterior se conserva en setup-work; las partidas no se han movido.";

struct Desktop {
    Xvfb x{"1280x1024x24"};
    TmpDir home{"home"};
    Desktop()
    {
        x.export_env();
        setenv("HOME", home.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("APPDATA", (home / "appdata").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_USE_PORTAL", "0", 1);
        unsetenv("CI");
        unsetenv("TROQ_LANGUAGE");
        unsetenv("USERPROFILE");
        // Local files only: the desktop's virtual file-system modules stay unloaded.
        setenv("GIO_USE_VFS", "local", 1);
        setenv("GIO_USE_VOLUME_MONITOR", "unix", 1);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
    }
};

Desktop &desktop()
{
    static Desktop d;
    return d;
}

std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string addon(uint64_t offset)
{
    char b[32];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)(TROQ_TARGET_ADDON_BASE + offset));
    return b;
}

// The user's dumps: the extracted folders, the key file and the packages built from them.
struct Dumps {
    TmpDir dir{"dumps"};
    std::string exefs = dir / "exefs", romfs = dir / "romfs", dlc = dir / "dlc";
    std::string keys = dir / "prod.keys", title_keys = dir / "title.keys";
    std::string base = dir / "Game.nsp", update = dir / "Update.nsp", addon_pkg = dir / "Extra.nsp";
    std::string romfs_image = dir / "romfs.bin";

    Dumps()
    {
        fs::copy(fixture + "/exefs", exefs);
        fs::create_directories(romfs + "/data");
        put_file(romfs + "/data/hello.txt", "hello from the RomFS");
        fs::create_directories(dlc + "/" + addon(1) + "/romfs");
        put_file(dlc + "/" + addon(1) + "/romfs/extra.txt", "extra");
        put_file(keys, KEYS);
        put_file(title_keys, "0100f2c0115b6000 = 00\n");
        EXPECT_EQ(
            fs_pack_romfs_directory(romfs.c_str(), romfs_image.c_str(), nullptr, nullptr, nullptr),
            0);
        std::string x = std::string("python3 ") + TROQ_EXTRACT;
        std::string a = dir / "a", c = dir / "c";
        fs::create_directories(a);
        fs::create_directories(c);
        std::string out;
        out += sh(x + " archive " + a + "/program.nca 5a program " + TITLE + " " + exefs + " " +
                  romfs_image);
        out += sh(x + " archive " + a + "/control.nca 5a control " + TITLE + " - -");
        out += sh(x + " package " + base + " " + a + "/control.nca " + a + "/program.nca");
        // The update carries the ExeFS only; its RomFS comes from the base game.
        out += sh(x + " archive " + c + "/update.nca 5a program 0100f2c0115b6800 " + exefs + " -");
        out += sh(x + " package " + update + " " + c + "/update.nca");
        std::string img = dir / "extra.romfs";
        EXPECT_EQ(fs_pack_romfs_directory((dlc + "/" + addon(1) + "/romfs").c_str(), img.c_str(),
                                          nullptr, nullptr, nullptr),
                  0);
        out += sh(x + " archive " + c + "/extra.nca 5a data " + addon(2) + " - " + img);
        out += sh(x + " package " + addon_pkg + " " + c + "/extra.nca");
        EXPECT_EQ(out, "");
    }
};

// An install folder with the program and the extraction program in place.
struct Install {
    TmpDir dir{"setupinst"};
    std::string folder = dir.path + "/";
    std::string exe = folder + "TROQRecomp";
    Install()
    {
        fs::copy_file(TROQ_PROGRAM, exe);
        fs::create_directories(folder + "backend");
        fs::copy_file(TROQ_EXTRACT, folder + SETUP_BACKEND);
        fs::permissions(folder + SETUP_BACKEND, fs::perms::owner_all);
    }
    void behave(const std::string &how) const
    {
        fs::create_directories(folder + "backend-test");
        put_file(folder + "backend-test/" + how, "");
    }
};

// Everything in the install folder but the setup's own records, the programs and the
// launcher's language files (written at its start), byte for
// byte (contents as size and hash, so that a difference prints short).
std::string digest(const std::string &bytes)
{
    return std::to_string(bytes.size()) + " bytes, " +
           std::to_string(std::hash<std::string>{}(bytes));
}

std::map<std::string, std::string> installation(const std::string &folder)
{
    std::map<std::string, std::string> m;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), folder).string();
        if (rel.rfind("setup-work", 0) == 0 || rel.rfind("backend", 0) == 0 ||
            rel.rfind("langs", 0) == 0 || rel == "TROQRecomp") {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        m[rel] = it->is_symlink()     ? "-> " + fs::read_symlink(it->path()).string()
                 : it->is_directory() ? "<dir>"
                                      : digest(get_file(it->path().string()));
    }
    return m;
}

// No key copy is left in any run folder.
std::vector<std::string> key_copies(const std::string &folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto &run : fs::directory_iterator(folder + "setup-work", ec))
        for (const char *k : {"prod.keys", "title.keys"}) {
            fs::path p = run.path() / "nsp-private/backend-home/.switch" / k;
            if (fs::exists(p))
                found.push_back(p.string());
        }
    return found;
}

std::string only_run(const std::string &folder)
{
    std::vector<std::string> runs;
    for (auto &r : fs::directory_iterator(folder + "setup-work"))
        runs.push_back(r.path().string());
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? "" : runs[0];
}

std::string oracle()
{
    static std::string out = sh(std::string(TROQ_QEMU_AARCH64) + " " + TROQ_SAMPLE_LINUX);
    return out;
}

// Plays the prepared game headless, as the launcher's "play" starts it; the game's lines.
std::string play(const Install &in)
{
    std::string out = sh("cd '" + in.folder + "' && env -u DISPLAY CI=true timeout 60 '" + in.exe +
                         "' --game='" + in.folder + "TROQ' -H </dev/null");
    std::string lines;
    size_t p = 0;
    while ((p = out.find("[game] ", p)) != std::string::npos) {
        size_t e = out.find('\n', p);
        lines += out.substr(p + 7, e - p - 7) + "\n";
        p = e;
    }
    return lines.empty() ? out : lines;
}

// Answers the chooser on show with a path, once the chooser really has it selected: its
// folder is loaded in the background, and a path named before that is only pending (the
// chooser would then answer nothing).
bool answer_chooser(const std::string &path)
{
    GtkWidget *w = drive_window("chooser");
    if (!w)
        return false;
    GtkFileChooser *fc = GTK_FILE_CHOOSER(w);
    if (!g_object_get_data(G_OBJECT(w), "asked")) {
        g_object_set_data(G_OBJECT(w), "asked", w);
        gtk_file_chooser_set_current_folder(fc, fs::path(path).parent_path().c_str());
        return false;
    }
    gtk_file_chooser_select_filename(fc, path.c_str());
    GSList *names = gtk_file_chooser_get_filenames(fc);
    bool there = names && !names->next && path == (const char *)names->data;
    g_slist_free_full(names, g_free);
    if (there)
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    return there;
}

std::string label_text(GtkWidget *dialog, int id)
{
    GtkWidget *w = drive_find(dialog, id);
    return w && GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : "(none)";
}

std::string edit_text(GtkWidget *dialog, int id)
{
    GtkWidget *w = drive_find(dialog, id);
    return w && GTK_IS_ENTRY(w) ? gtk_entry_get_text(GTK_ENTRY(w)) : "(none)";
}

// The text of a multi-line read-only edit.
std::string log_text(GtkWidget *dialog, int id)
{
    GtkWidget *w = drive_find(dialog, id);
    if (!w || !GTK_IS_TEXT_VIEW(w))
        return "(none)";
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
    GtkTextIter from, to;
    gtk_text_buffer_get_bounds(b, &from, &to);
    gchar *t = gtk_text_buffer_get_text(b, &from, &to, FALSE);
    std::string r = t ? t : "";
    g_free(t);
    return r;
}

struct SetupGame : ::testing::Test {
    Drive d;
    GtkWidget *dlg = nullptr;
    void SetUp() override { ASSERT_TRUE(desktop().x.error.empty()) << desktop().x.error; }
    void TearDown() override
    {
        g_setup_move_hook = nullptr;
        g_setup_tool_file = nullptr;
    }
    int launch(const Install &in, int seconds = 120)
    {
        d.start(seconds);
        int answer = launcher_start(1, in.exe.c_str());
        d.stop();
        std::string all;
        for (auto &e : d.errors)
            all += e + "\n";
        EXPECT_TRUE(d.errors.empty()) << all;
        EXPECT_EQ(d.at, d.steps.size()) << "the dialog ended before the drive did";
        return answer;
    }
    // The chooser behind a button answered with path; with an edit, until the edit shows it
    // (the dialog sets it after the chooser's own loop has ended).
    void choose(int button, const std::string &path, int edit = 0)
    {
        d.then([this, button] { drive_click(dlg, button); });
        d.add([path] { return answer_chooser(path); });
        if (edit)
            d.add([this, edit, path] { return edit_text(dlg, edit) == path; });
    }
    // The setup dialog's end, then "play" on the main dialog.
    void prepare_and_play()
    {
        d.then([this] { drive_click(dlg, 1061); });
        d.add([] { return drive_window("242") == nullptr && drive_window("240") != nullptr; });
        d.then([] { drive_click(drive_window("240"), 1); });
    }
};

// Runs the worker as the dialog does, to its end.
void work(Setup *s)
{
    std::promise<void> ended;
    std::future<void> f = ended.get_future();
    std::thread t([&] {
        prepare_thread(s);
        ended.set_value();
    });
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the setup worker did not end within 120 s";
        __atomic_store_n(&s->cancel, 1, __ATOMIC_RELEASE);
    }
    t.join();
}

Setup folder_setup(const Install &in, const Dumps &dumps)
{
    Setup s;
    s.base = in.folder;
    s.executable = in.exe;
    s.source = dumps.exefs;
    s.update = dumps.romfs;
    return s;
}

Setup package_setup(const Install &in, const Dumps &dumps)
{
    Setup s;
    s.base = in.folder;
    s.executable = in.exe;
    s.package_mode = 1;
    s.source = dumps.base;
    s.keys = dumps.keys;
    return s;
}

} // namespace

// Folder mode through the dialog, over an older installation whose saves and settings the
// new one keeps; the launcher then plays the prepared game.
TEST_F(SetupGame, FolderModeThroughTheDialogAndPlay)
{
    Install in;
    Dumps dumps;
    fs::create_directories(in.folder + "TROQ_data/save/0001");
    put_file(in.folder + "TROQ_data/save/0001/slot.bin", "my save");
    put_file(in.folder + "TROQ_data/old.txt", "from the old data folder");
    d.add([this] { return (dlg = drive_window("242")) != nullptr; });
    d.then([this] { drive_click(dlg, 1071); });
    d.add([this] {
        return label_text(dlg, 1068) == "Carpeta ExeFS (main, rtld, sdk y main.npdm):" &&
               !gtk_widget_get_visible(drive_find(dlg, 1055));
    });
    choose(1051, dumps.exefs, 1050);
    choose(1054, dumps.romfs, 1053);
    choose(1063, dumps.dlc, 1062);
    prepare_and_play();
    EXPECT_EQ(launch(in), 2);

    EXPECT_EQ(get_file(in.folder + "TROQ_data/exefs/main"), get_file(fixture + "/exefs/main"));
    EXPECT_EQ(valid_romfs_image((in.folder + "TROQ_data/romfs.bin").c_str()), 1);
    EXPECT_TRUE(fs::is_regular_file(in.folder + "TROQ_code.dll"));
    EXPECT_EQ(
        valid_romfs_image((in.folder + "TROQ_data/system/archives/" + addon(1) + ".romfs").c_str()),
        1);
    EXPECT_EQ(get_file(in.folder + "TROQ_data/save/0001/slot.bin"), "my save");
    EXPECT_FALSE(fs::exists(in.folder + "TROQ_data/old.txt"));
    std::string run = only_run(in.folder);
    EXPECT_EQ(get_file(run + "/previous-data/old.txt"), "from the old data folder");
    EXPECT_TRUE(fs::exists(run + "/setup.log"));
    // The default settings, with the verified executable's frame limit.
    std::string ini = get_file(in.folder + "TROQ.ini");
    EXPECT_NE(ini.find("[Performance]\nfps_limit=30\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("fps_limit=60"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[Debug]\ndiag=0\nprofile=0\n"), std::string::npos) << ini;

    EXPECT_EQ(play(in), oracle());
}

// Package mode through the dialog: base game, update and one add-on package with the key
// files; the key copies are gone afterwards.
TEST_F(SetupGame, PackageModeThroughTheDialogAndPlay)
{
    Install in;
    Dumps dumps;
    put_file(in.folder + "TROQ.ini", "[Display]\ndocked=0\n[Performance]\nfps_limit=60\n");
    d.add([this] { return (dlg = drive_window("242")) != nullptr; });
    d.add([this] { return label_text(dlg, 1068) == "NSP del juego base:"; });
    choose(1051, dumps.base, 1050);
    choose(1054, dumps.update, 1053);
    choose(1063, dumps.addon_pkg);
    d.add([this] { return edit_text(dlg, 1062) == "DLC: 1"; });
    d.then([this, &dumps] {
        drive_type(dlg, 1055, dumps.keys.c_str());
        drive_type(dlg, 1057, dumps.title_keys.c_str());
    });
    prepare_and_play();
    EXPECT_EQ(launch(in), 2);

    EXPECT_EQ(get_file(in.folder + "TROQ_data/exefs/main"), get_file(fixture + "/exefs/main"));
    EXPECT_EQ(get_file(in.folder + "TROQ_data/romfs.bin"), get_file(dumps.romfs_image));
    EXPECT_EQ(
        valid_romfs_image((in.folder + "TROQ_data/system/archives/" + addon(2) + ".romfs").c_str()),
        1);
    EXPECT_EQ(key_copies(in.folder), std::vector<std::string>{});
    std::string run = only_run(in.folder);
    EXPECT_FALSE(fs::exists(run + "/prepare.exe"));
    struct stat st;
    ASSERT_EQ(stat((run + "/nsp-private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing TROQ.ini keeps its keys; the frame limit becomes the verified one (the
    // main dialog's "play" then added its own keys after them).
    EXPECT_EQ(get_file(in.folder + "TROQ.ini").rfind("[Display]\ndocked=0\n", 0), 0u);
    EXPECT_NE(get_file(in.folder + "TROQ.ini").find("[Performance]\nfps_limit=30\n"),
              std::string::npos);

    EXPECT_EQ(play(in), oracle());
}

// An update over an installed game swaps in the changed parts and keeps the user's files;
// a failure in the middle of the exchange restores the installation byte for byte.
TEST_F(SetupGame, UpdateKeepsUserFilesAndRollsBack)
{
    Install in;
    Dumps dumps;
    ::Setup fresh = folder_setup(in, dumps);
    work(&fresh);
    ASSERT_EQ(fresh.done, 1) << fresh.error << get_file(fresh.log);
    fs::create_directories(in.folder + "TROQ_data/save/0001");
    put_file(in.folder + "TROQ_data/save/0001/slot.bin", "my save");
    fs::create_directories(in.folder + "TROQ_data/translations/es");
    put_file(in.folder + "TROQ_data/translations/es/romfs.bin", "translation");
    put_file(in.folder + "TROQ.ini", "[Display]\ndocked=0\n");
    std::string code = get_file(in.folder + "TROQ_code.dll");

    put_file(dumps.romfs + "/data/hello.txt", "the updated RomFS");
    ::Setup up = folder_setup(in, dumps);
    up.update_only = 1;
    up.dlc_folder = dumps.dlc;
    work(&up);
    ASSERT_EQ(up.done, 1) << up.error << get_file(up.log);
    // The ExeFS is unchanged, so the installed code module is published again.
    EXPECT_NE(get_file(up.log).find("the installed code module is kept"), std::string::npos);
    EXPECT_EQ(get_file(in.folder + "TROQ_code.dll"), code);
    EXPECT_NE(get_file(in.folder + "TROQ_data/romfs.bin"), get_file(up.work + "/update-backup/1"));
    EXPECT_NE(get_file(in.folder + "TROQ_data/romfs.bin").find("the updated RomFS"),
              std::string::npos);
    EXPECT_EQ(get_file(in.folder + "TROQ_data/save/0001/slot.bin"), "my save");
    EXPECT_EQ(get_file(in.folder + "TROQ_data/translations/es/romfs.bin"), "translation");
    EXPECT_EQ(get_file(in.folder + "TROQ.ini"), "[Display]\ndocked=0\n");
    EXPECT_TRUE(fs::exists(in.folder + "TROQ_data/system/archives/" + addon(1) + ".romfs"));

    // The third move of the next update fails: everything goes back.
    auto before = installation(in.folder);
    static int moves;
    moves = 0;
    g_setup_move_hook = [](const char *, const char *) { return moves++ == 2 ? 1 : 0; };
    put_file(dumps.romfs + "/data/hello.txt", "an update that fails");
    ::Setup failing = folder_setup(in, dumps);
    failing.update_only = 1;
    failing.dlc_folder = dumps.dlc;
    work(&failing);
    EXPECT_EQ(failing.done, -1);
    EXPECT_EQ(failing.error, MSG_PUBLISH);
    EXPECT_GT(moves, 3); // it got into the exchange and back out
    EXPECT_EQ(installation(in.folder), before);
}

// Cancelling while the extraction program or the recompiler runs ends them and whatever
// they started, removes the key copies and leaves the installation as it was.
TEST_F(SetupGame, CancelEndsTheChildren)
{
    Install in;
    Dumps dumps;
    fs::create_directories(in.folder + "TROQ_data/exefs");
    put_file(in.folder + "TROQ_data/exefs/main", "installed");
    put_file(in.folder + "TROQ_code.dll", "installed code");
    auto before = installation(in.folder);
    std::string pids = in.folder + "backend-test/pids";
    // A recompiler that starts a helper and waits, leaving both pids behind.
    std::string slow = in.folder + "slow-recompiler";
    put_file(slow,
             "#!/bin/sh\nsleep 60 &\necho $! >> '" + pids + "'\necho $$ >> '" + pids + "'\nwait\n");
    fs::permissions(slow, fs::perms::owner_all);
    before = installation(in.folder);

    for (bool package : {true, false}) {
        SCOPED_TRACE(package ? "while extracting" : "while recompiling");
        fs::remove_all(in.folder + "backend-test");
        in.behave("hang");
        ::Setup s = package ? package_setup(in, dumps) : folder_setup(in, dumps);
        if (!package)
            s.executable = slow;
        std::thread t([&] { prepare_thread(&s); });
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline && get_file(pids).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<pid_t> seen;
        std::string list = get_file(pids);
        for (size_t p = 0, e; (e = list.find('\n', p)) != std::string::npos; p = e + 1)
            seen.push_back((pid_t)atoi(list.substr(p, e - p).c_str()));
        EXPECT_FALSE(seen.empty());
        EXPECT_EQ(__atomic_load_n(&s.stage, __ATOMIC_ACQUIRE), package ? 8 : 3);
        __atomic_store_n(&s.cancel, 1, __ATOMIC_RELEASE);
        deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline && !__atomic_load_n(&s.done, __ATOMIC_ACQUIRE))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(__atomic_load_n(&s.done, __ATOMIC_ACQUIRE), -1) << "not ended in time";
        t.join();
        for (pid_t p : seen)
            EXPECT_NE(access(("/proc/" + std::to_string(p) + "/cmdline").c_str(), F_OK) == 0 &&
                          get_file("/proc/" + std::to_string(p) + "/cmdline").size() > 0,
                      true)
                << "process " << p << " still runs";
        EXPECT_EQ(key_copies(in.folder), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(s.work + "/prepare.exe"));
        EXPECT_EQ(installation(in.folder), before);
    }
}

// Hostile inputs each end with their message and change nothing in the installation.
TEST_F(SetupGame, HostileInputsChangeNothing)
{
    Install in;
    Dumps dumps;
    fs::create_directories(in.folder + "TROQ_data/exefs");
    put_file(in.folder + "TROQ_data/exefs/main", "installed");
    put_file(in.folder + "TROQ_data/romfs.bin", "installed romfs");
    put_file(in.folder + "TROQ_code.dll", "installed code");
    auto before = installation(in.folder);
    TmpDir t("hostile");
    // A tool that answers with paths of its own choosing.
    auto answering = [&](const std::string &name, const std::string &exefs,
                         const std::string &romfs) {
        std::string tool = t / name;
        put_file(tool, "#!/bin/sh\nwhile [ $# -gt 1 ]; do case $1 in --result) r=$2;; --output) "
                       "o=$2;; esac; shift 2; done\nmkdir -p \"$o\"\n" +
                           std::string("cp -r '") + dumps.exefs + "' \"$o/exefs\"\ncp '" +
                           dumps.romfs_image + "' \"$o/romfs.bin\"\nln -s '" + dumps.exefs +
                           "' \"$o/link\"\nprintf '[Paths]\\nexefs=%s\\nromfs=%s\\n' " + exefs +
                           " " + romfs + " > \"$r\"\n");
        fs::permissions(tool, fs::perms::owner_all);
        return tool;
    };
    std::string no_npdm = t / "no-npdm", other = t / "other", not_nso = t / "not-nso";
    for (const std::string &f : {no_npdm, other, not_nso})
        fs::copy(dumps.exefs, f);
    fs::remove(no_npdm + "/main.npdm");
    fs::copy_file(fixture + "/other.npdm", other + "/main.npdm",
                  fs::copy_options::overwrite_existing);
    put_file(not_nso + "/main", std::string(4096, 'x'));
    std::string text = t / "notes.nsp";
    put_file(text, "this is not a package");
    std::string bad_dlc = t / "bad-dlc";
    fs::create_directories(bad_dlc + "/0100000000011001/romfs");

    struct Row {
        const char *name;
        bool package;
        std::function<void(::Setup &)> change;
        std::string error;
        const char *logged; // what the run's log says of the reason
    } rows[] = {
        {"a package that is not one", true, [&](::Setup &s) { s.source = text; }, MSG_PACKAGES,
         "is not a package (no PFS0 header)"},
        {"no extraction program", true,
         [&](::Setup &) { fs::rename(in.folder + SETUP_BACKEND, t / "moved"); }, MSG_TOOL,
         "failed: No se puede iniciar"},
        {"extraction program exits non-zero", true, [&](::Setup &) { in.behave("fail"); },
         MSG_PACKAGES, "failed with status 3"},
        {"extraction program killed by a signal", true, [&](::Setup &) { in.behave("signal"); },
         MSG_PACKAGES, "was ended by signal 9"},
        {"RomFS image that fails the check", true, [&](::Setup &) { in.behave("bad-romfs"); },
         MSG_PACKAGES, "fail their checks"},
        {"key file that does not decrypt", true,
         [&](::Setup &s) {
             s.keys = t / "wrong.keys";
             put_file(s.keys, "fixture_key = 11\n");
         },
         MSG_PACKAGES, "does not decrypt with these keys"},
        {"answer pointing outside", true,
         [&](::Setup &) {
             g_setup_tool_file = strdup(answering("out", dumps.exefs, "\"$o/romfs.bin\"").c_str());
         },
         MSG_PACKAGES, "fail their checks"},
        {"answer climbing out with ..", true,
         [&](::Setup &) {
             g_setup_tool_file =
                 strdup(answering("dots", "\"$o/../../../x\"", "\"$o/romfs.bin\"").c_str());
         },
         MSG_PACKAGES, "fail their checks"},
        {"answer through a link", true,
         [&](::Setup &) {
             g_setup_tool_file =
                 strdup(answering("link", "\"$o/link\"", "\"$o/romfs.bin\"").c_str());
         },
         MSG_PACKAGES, "fail their checks"},
        {"ExeFS without NPDM", false, [&](::Setup &s) { s.source = no_npdm; }, "", "cannot copy "},
        {"NPDM of another title", false, [&](::Setup &s) { s.source = other; }, MSG_TITLE,
         "the ExeFS belongs to title 0100000000010000"},
        {"main that is no NSO", false, [&](::Setup &s) { s.source = not_nso; }, MSG_MAIN,
         "failed: El ejecutable"},
        {"add-on content of another game", false, [&](::Setup &s) { s.dlc_folder = bad_dlc; },
         MSG_DLC, "failed: No se han podido importar"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(in.folder + "backend-test");
        ::Setup s = r.package ? package_setup(in, dumps) : folder_setup(in, dumps);
        r.change(s);
        work(&s);
        EXPECT_EQ(s.done, -1);
        EXPECT_EQ(s.error, r.error) << get_file(s.log);
        EXPECT_NE(get_file(s.log).find(r.logged), std::string::npos) << get_file(s.log);
        EXPECT_EQ(installation(in.folder), before);
        EXPECT_EQ(key_copies(in.folder), std::vector<std::string>{});
        if (fs::exists(t / "moved"))
            fs::rename(t / "moved", in.folder + SETUP_BACKEND);
        free((void *)g_setup_tool_file);
        g_setup_tool_file = nullptr;
    }
}

namespace {

// Selects every file of a folder in the chooser on show and accepts once count are chosen.
bool answer_chooser_all(const std::string &folder, size_t count)
{
    GtkWidget *w = drive_window("chooser");
    if (!w)
        return false;
    GtkFileChooser *fc = GTK_FILE_CHOOSER(w);
    if (!g_object_get_data(G_OBJECT(w), "asked")) {
        g_object_set_data(G_OBJECT(w), "asked", w);
        gtk_file_chooser_set_current_folder(fc, folder.c_str());
        return false;
    }
    gtk_file_chooser_select_all(fc);
    GSList *names = gtk_file_chooser_get_filenames(fc);
    size_t n = g_slist_length(names);
    g_slist_free_full(names, g_free);
    if (n == count)
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    return n == count;
}

} // namespace

// What the dialog refuses before it starts, and a failed run: each with its message, the
// inputs usable again afterwards, and "Cancelar" closing it with nothing prepared.
TEST_F(SetupGame, RefusalsAndAFailedRunInTheDialog)
{
    Install in;
    Dumps dumps;
    TmpDir t("refusals");
    for (int n : {64, 65}) {
        fs::create_directories(t / std::to_string(n));
        for (int i = 0; i < n; i++)
            put_file(t / (std::to_string(n) + "/dlc" + std::to_string(i) + ".nsp"), "x");
    }
    std::string other = t / "other";
    fs::copy(dumps.exefs, other);
    fs::copy_file(fixture + "/other.npdm", other + "/main.npdm",
                  fs::copy_options::overwrite_existing);
    auto before = installation(in.folder);
    auto message = [this](const std::string &want) {
        d.add([want, this] {
            std::string got = drive_answer_message();
            if (!got.empty() && got != want)
                d.fail("message \"" + got + "\", expected \"" + want + "\"");
            return !got.empty();
        });
        // Gone before the next step acts, so no step can see the same box twice.
        d.add([] { return drive_window("message") == nullptr; });
    };
    d.add([this] { return (dlg = drive_window("242")) != nullptr; });
    d.then([this] { drive_click(dlg, 1061); });
    message("Selecciona un NSP base y tu prod.keys. Comprueba los archivos opcionales.");
    d.then([this] { drive_click(dlg, 1063); });
    d.add([&t] { return answer_chooser_all(t / "65", 65); });
    message("Selecciona como máximo 64 archivos DLC.");
    d.add([this] { return edit_text(dlg, 1062) == ""; });
    d.then([this] { drive_click(dlg, 1063); });
    d.add([&t] { return answer_chooser_all(t / "64", 64); });
    d.add([this] { return edit_text(dlg, 1062) == "DLC: 64"; });
    // The mode switch clears the choice.
    d.then([this] { drive_click(dlg, 1071); });
    d.add([this] {
        return edit_text(dlg, 1062) == "" && label_text(dlg, 1066) == "Archivos extraídos";
    });
    d.then([this] { drive_click(dlg, 1061); });
    message("Selecciona las carpetas ExeFS y RomFS extraídas.");
    choose(1051, other, 1050);
    choose(1054, dumps.romfs, 1053);
    d.then([this] { drive_click(dlg, 1061); });
    message(MSG_TITLE);
    d.add([this] { return gtk_widget_get_sensitive(drive_find(dlg, 1061)) != 0; });
    d.then([this] { drive_click(dlg, 2); });
    EXPECT_EQ(launch(in), 0);
    EXPECT_EQ(installation(in.folder), before);
}

// The dialog follows the run through its log: a line longer than 2,047 bytes shows in pieces,
// a block counter counts only once its line is whole, and cancelling during the recompile
// ends the dialog with nothing prepared.
TEST_F(SetupGame, DialogFollowsTheLogAndCancels)
{
    Install in;
    Dumps dumps;
    // The recompiler the dialog starts is the install folder's program: a script here.
    fs::remove(in.exe);
    put_file(in.exe, "#!/bin/sh\nhead -c 3000 /dev/zero | tr '\\0' y; echo\nsleep 1\n"
                     "printf 'compiled block 3/1'\nsleep 1\necho 0\nsleep 60\n");
    fs::permissions(in.exe, fs::perms::owner_all);
    auto before = installation(in.folder);
    std::vector<std::string> seen;
    auto shows = [this, &seen](const std::string &want) {
        d.add([this, &seen, want] {
            std::string now = log_text(dlg, 1065);
            if (seen.empty() || seen.back() != now)
                seen.push_back(now);
            return now == want;
        });
    };
    d.add([this] { return (dlg = drive_window("242")) != nullptr; });
    d.then([this] { drive_click(dlg, 1071); });
    choose(1051, dumps.exefs, 1050);
    choose(1054, dumps.romfs, 1053);
    d.then([this] { drive_click(dlg, 1061); });
    shows(std::string(3000 - 2047, 'y'));
    shows("3 / 10  ·  30%");
    d.add([this] {
        return label_text(dlg, 1060).find("Recompilando en este PC.") != std::string::npos;
    });
    d.then([this] { drive_click(dlg, 2); });
    EXPECT_EQ(launch(in), 0);
    std::string shown;
    for (const std::string &s : seen)
        shown += "[" + s.substr(0, 40) + "] " + std::to_string(s.size()) + "\n";
    SCOPED_TRACE("1065 showed:\n" + shown);
    for (const std::string &s : seen)
        EXPECT_EQ(s.rfind("3 / 1 ", 0), std::string::npos)
            << "a counter read before its line ended";
    EXPECT_EQ(installation(in.folder), before);
}
