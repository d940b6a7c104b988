// The Mods tab in this process on a private X display, driven through its real widgets and
// the real choosers and task dialogs: mods added from a folder, a ZIP archive and the
// Spanish translation dialog, ordered and ticked, a folder and an archive copied into `mods`
// by hand and picked up by the rescan; what "TROQ.ini" and "active.txt" then say, and what
// a game started afterwards reads through its RomFS. Then the online catalogue against an
// HTTPS server of the test's own (its own CA, reached as the site's two hosts through
// libcurl's connect-to override): listing, installing, and every refusal.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/xvfb.h"
#include "launcher_drive.h"
#include "nx/hle/filesystem/fs.h"
#include "nx/runtime/launcher.h"
#include "nx/runtime/launcher_catalog.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_mods.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Desktop {
    Xvfb x{"1280x1024x24"};
    TmpDir home{"home"};
    Desktop()
    {
        x.export_env();
        setenv("HOME", home.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_USE_PORTAL", "0", 1);
        unsetenv("CI");
        unsetenv("TROQ_LANGUAGE");
        for (const char *p : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            unsetenv(p);
        // A person at the desktop: message boxes and task dialogs are shown.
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

// An install folder with a game that reads the first file of its RomFS root: the
// filesystem test's game, a base image whose root holds hello.txt.
struct Install {
    TmpDir dir{"modinst"};
    std::string folder = dir.path + "/";
    std::string exe = folder + "TROQRecomp";
    std::string mods = folder + "mods";
    Install()
    {
        fs::create_directories(folder + "TROQ_data/exefs");
        fs::copy_file(TROQ_FS_GAME "/Game_code.dll", folder + "TROQ_code.dll");
        fs::copy_file(TROQ_FS_GAME "/Game_data/exefs/main", folder + "TROQ_data/exefs/main");
        TmpDir base("modbase");
        put_file(base / "hello.txt", "base image");
        EXPECT_EQ(fs_pack_romfs_directory(base.path.c_str(),
                                          (folder + "TROQ_data/romfs.bin").c_str(), nullptr,
                                          nullptr, nullptr),
                  0);
    }
    std::string ini() const { return folder + "TROQ.ini"; }
};

int mod_folders(const std::string &mods);

// The mod folder whose "mod.ini" gives the display name.
std::string folder_named(const std::string &mods, const std::string &name)
{
    std::error_code ec;
    for (auto &e : fs::directory_iterator(mods, ec)) {
        char v[512];
        launcher_ini_read((e.path() / "mod.ini").c_str(), "Mod", "name", "", v, sizeof v);
        if (name == v)
            return e.path().filename().string();
    }
    return "(none)";
}

std::string key_of(const std::string &id)
{
    char k[17];
    snprintf(k, sizeof k, "%016llx", (unsigned long long)launcher_fnv_utf16(id.c_str(), 0));
    return k;
}

std::string ini_value(const std::string &file, const char *section, const char *key)
{
    char v[1024];
    launcher_ini_read(file.c_str(), section, key, "(missing)", v, sizeof v);
    return v;
}

// The chooser on show, answered with a path once it shows it selected (the chooser loads
// folders in the background); false until then.
bool answer_chooser(const std::string &path)
{
    GtkWidget *w = drive_window("chooser");
    if (!w)
        return false;
    GtkFileChooser *fc = GTK_FILE_CHOOSER(w);
    if (!g_object_get_data(G_OBJECT(w), "asked")) {
        g_object_set_data(G_OBJECT(w), "asked", w);
        gtk_file_chooser_set_filename(fc, path.c_str());
        return false;
    }
    gchar *now = gtk_file_chooser_get_filename(fc);
    bool there = now && path == now;
    g_free(now);
    if (there)
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    return there;
}

// Clicks a button of the task dialog on show; false while none is shown.
bool answer_task(int id, std::string *content = nullptr)
{
    GtkWidget *w = drive_window("task");
    if (!w)
        return false;
    if (content) {
        GtkWidget *c = nullptr;
        drive_collect(w, "content", &c);
        *content = c ? gtk_label_get_text(GTK_LABEL(c)) : "";
    }
    GtkWidget *b = drive_find(w, id);
    if (!b)
        return false;
    gtk_button_clicked(GTK_BUTTON(b));
    return true;
}

std::string label_text(GtkWidget *dialog, int id)
{
    GtkWidget *w = drive_find(dialog, id);
    return w && GTK_IS_LABEL(w) ? gtk_label_get_text(GTK_LABEL(w)) : "(none)";
}

// Runs the prepared game headless; its output.
std::string run_game(const Install &in)
{
    std::string cmd = "cd '" + in.folder +
                      "' && env -u APPDATA -u TROQ_LANGUAGE -u DISPLAY HOME='" + in.folder +
                      "home' XDG_DATA_HOME='" + in.folder +
                      "home' CI=true timeout 30 '" TROQ_PROGRAM "' --game='" + in.folder +
                      "TROQ' -H 2>&1 </dev/null";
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

std::string zip_of(const TmpDir &tmp, const std::string &name,
                   const std::vector<std::pair<std::string, std::string>> &files)
{
    std::string src = tmp / (name + ".src"), out = tmp / name;
    for (auto &[rel, text] : files) {
        fs::create_directories(fs::path(src + "/" + rel).parent_path());
        put_file(src + "/" + rel, text);
    }
    std::string cmd = "cd '" + src + "' && zip -q -r '" + out + "' .";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return out;
}

struct ModsTest : ::testing::Test {
    Drive d;
    GtkWidget *dlg = nullptr;
    void SetUp() override { ASSERT_TRUE(desktop().x.error.empty()) << desktop().x.error; }
    int run(const Install &in, int seconds = 60)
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
    void open_mods_tab()
    {
        d.add([this] { return (dlg = drive_window("240")) != nullptr; });
        d.then([this] { drive_tab(dlg, 1); });
    }
    void expect_rows(const std::vector<std::string> &want)
    {
        d.add([this, want] { return drive_rows(dlg, 1012) == want; });
    }
    void expect_hint(const std::string &want)
    {
        d.add([this, want] { return label_text(dlg, 1017) == want; });
    }
};

const char *const ADDED =
    "Añadido. Activa las casillas y usa Aplicar o Jugar. Arriba tiene prioridad.";

} // namespace

// The whole Mods tab: a folder mod, a ZIP mod and the Spanish translation added through the
// dialogs, a folder and an archive dropped into `mods` by hand, reordered and ticked; the
// saved files; the game reading the enabled mods' files, the top one first.
TEST_F(ModsTest, AddOrderPublishAndPlay)
{
    Install in;
    TmpDir src("modsrc");
    fs::create_directories(src / "Mi mod/romfs");
    put_file(src / "Mi mod/romfs/hello.txt", "folder mod");
    put_file(src / "Mi mod/readme.txt", "not copied");
    fs::create_directories(src / "VALMOR/Traduccion/romfs/Msg");
    put_file(src / "VALMOR/Traduccion/romfs/Msg/es.msbt", "hola");
    std::string zip = zip_of(src, "zipmod.zip", {{"Pack/romfs/hello.txt", "zip mod"}});
    std::string dropped = zip_of(src, "dropped.zip", {{"data/hello.txt", "dropped"}});

    open_mods_tab();
    // A folder mod: the chooser is given the folder that holds romfs.
    d.then([this] { drive_click(dlg, 1013); });
    d.add([&] { return answer_chooser(src / "Mi mod"); });
    expect_rows({"+Mi mod"});
    expect_hint(ADDED);
    // A ZIP mod.
    d.then([this] { drive_click(dlg, 1018); });
    d.add([&] { return answer_chooser(zip); });
    expect_rows({"+Mi mod", "+zipmod.zip"});
    // The Spanish translation, from its own dialog; the translation list follows.
    d.then([this] { drive_click(dlg, 1022); });
    d.add([] { return answer_task(101); });
    d.add([&] { return answer_chooser(src / "VALMOR"); });
    expect_rows({"+Mi mod", "+zipmod.zip", "+Español · VALMOR 7.0"});
    d.add([this] {
        GtkWidget *w = drive_find(dlg, 1000);
        return gtk_combo_box_get_active(GTK_COMBO_BOX(w)) == 1;
    });
    // Copied by hand: a folder with romfs shows up unticked within the rescan; one without
    // romfs never does; an archive is imported once it has settled.
    d.then([&] {
        fs::create_directories(in.mods + "/Manual/romfs");
        put_file(in.mods + "/Manual/romfs/hello.txt", "manual");
        fs::create_directories(in.mods + "/NoRomfs/stuff");
        fs::copy_file(dropped, in.mods + "/dropped.zip");
        struct timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        utimes((in.mods + "/dropped.zip").c_str(), old);
    });
    auto seen = std::make_shared<gint64>(0);
    d.then([seen] { *seen = g_get_monotonic_time(); });
    d.add([this] { return drive_rows(dlg, 1012).size() == 5; });
    d.then([this, seen] {
        gint64 took = (g_get_monotonic_time() - *seen) / 1000;
        if (took > 4500)
            d.fail("the rescan took " + std::to_string(took) + " ms");
        auto rows = drive_rows(dlg, 1012);
        std::vector<std::string> want = {"+Mi mod", "+zipmod.zip", "+Español · VALMOR 7.0",
                                         "Manual", "+dropped.zip"};
        std::vector<std::string> want2 = {"+Mi mod", "+zipmod.zip", "+Español · VALMOR 7.0",
                                          "+dropped.zip", "Manual"};
        if (rows != want && rows != want2)
            d.fail("rows after the rescan: " + std::to_string(rows.size()));
    });
    // Another rescan imports nothing twice.
    auto waited = std::make_shared<gint64>(0);
    d.add([waited] {
        if (!*waited)
            *waited = g_get_monotonic_time();
        return g_get_monotonic_time() - *waited > 2600000;
    });
    d.add([this] { return drive_rows(dlg, 1012).size() == 5; });
    // Order: Manual ticked and to the top, "Mi mod" unticked above the ZIP, the Spanish
    // translation and the dropped archive unticked below.
    d.then([this] {
        auto rows = drive_rows(dlg, 1012);
        int manual = (int)(std::find(rows.begin(), rows.end(), "Manual") - rows.begin());
        drive_toggle_row(dlg, 1012, manual);
        drive_select_row(dlg, 1012, manual);
    });
    for (int i = 0; i < 5; i++)
        d.then([this] { drive_click(dlg, 1015); }); // the top row going up does nothing
    d.then([this] {
        drive_toggle_row(dlg, 1012, 1); // "Mi mod"
        drive_select_row(dlg, 1012, 1);
        drive_click(dlg, 1016); // below the ZIP
    });
    d.then([this] {
        auto rows = drive_rows(dlg, 1012);
        for (int i = 0; i < (int)rows.size(); i++)
            if (rows[(size_t)i] == "+Español · VALMOR 7.0" || rows[(size_t)i] == "+dropped.zip")
                drive_toggle_row(dlg, 1012, i);
        drive_select(dlg, 1000, 0); // the original, so the translation stays off
    });
    expect_rows({"+Manual", "+zipmod.zip", "Mi mod", "Español · VALMOR 7.0", "dropped.zip"});
    d.then([this] { drive_click(dlg, 1009); });
    d.add([this] { return drive_answer_message().empty(); });
    d.then([this] { drive_click(dlg, 2); });
    EXPECT_EQ(run(in), 0);

    std::string zipped = folder_named(in.mods, "zipmod.zip");
    std::string folder = folder_named(in.mods, "Mi mod");
    std::string spanish = folder_named(in.mods, "Español · VALMOR 7.0");
    std::string drop = folder_named(in.mods, "dropped.zip");
    EXPECT_EQ(get_file(in.mods + "/active.txt"), "Manual\n" + zipped + "\n");
    EXPECT_EQ(ini_value(in.ini(), "Mods", "order"), key_of("Manual") + "," + key_of(zipped) + "," +
                                                        key_of(folder) + "," + key_of(spanish) +
                                                        "," + key_of(drop));
    EXPECT_EQ(ini_value(in.ini(), "Mods", key_of("Manual").c_str()), "1");
    EXPECT_EQ(ini_value(in.ini(), "Mods", key_of(zipped).c_str()), "1");
    EXPECT_EQ(ini_value(in.ini(), "Mods", key_of(folder).c_str()), "0");
    EXPECT_EQ(ini_value(in.ini(), "Mods", key_of(spanish).c_str()), "0");
    // What went into the mod folders.
    EXPECT_EQ(get_file(in.mods + "/" + folder + "/romfs/hello.txt"), "folder mod");
    EXPECT_FALSE(fs::exists(in.mods + "/" + folder + "/readme.txt"));
    EXPECT_EQ(get_file(in.mods + "/" + spanish + "/romfs/Msg/es.msbt"), "hola");
    EXPECT_EQ(ini_value(in.mods + "/" + spanish + "/mod.ini", "Mod", "valmor_spanish"), "1");
    EXPECT_EQ(ini_value(in.mods + "/" + zipped + "/mod.ini", "Mod", "translation"), "0");
    EXPECT_EQ(get_file(in.mods + "/" + drop + "/romfs/data/hello.txt"), "dropped");
    EXPECT_TRUE(fs::exists(in.mods + "/dropped.zip")) << "the archive stays";
    EXPECT_FALSE(fs::exists(in.mods + "/Manual/mod.ini")) << "the rescan writes nothing";

    // The game: Manual's hello.txt wins over the ZIP's, and the unticked mod is not there.
    std::string out = run_game(in);
    EXPECT_NE(out.find("hello.txt = [manual]"), std::string::npos) << out;
    EXPECT_NE(out.find("mods: applied Manual"), std::string::npos) << out;
    EXPECT_NE(out.find("mods: applied " + zipped), std::string::npos) << out;
    EXPECT_EQ(out.find("mods: applied " + folder), std::string::npos) << out;
}

namespace {

// The type column of the mod list's rows.
std::vector<std::string> row_types(GtkWidget *dialog)
{
    std::vector<std::string> out;
    GtkWidget *w = drive_find(dialog, 1012);
    GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok;
         ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *s = nullptr;
        gtk_tree_model_get(m, &it, 2, &s, -1);
        out.push_back(s ? s : "");
        g_free(s);
    }
    return out;
}

} // namespace

// "Añadir traducción..." takes an extracted folder or a ZIP as a translation; what cannot be
// a mod (two romfs folders, an archive of code patches) is refused with its message and
// adds nothing.
TEST_F(ModsTest, TranslationsAndRefusals)
{
    Install in;
    TmpDir src("modsrc");
    fs::create_directories(src / "Two/a/romfs");
    fs::create_directories(src / "Two/b/romfs");
    put_file(src / "Two/a/romfs/x", "x");
    put_file(src / "Two/b/romfs/y", "y");
    fs::create_directories(src / "Empty/romfs");
    fs::create_directories(src / "Tr/romfs");
    put_file(src / "Tr/romfs/t.msbt", "t");
    std::string zip = zip_of(src, "tr.zip", {{"romfs/t.msbt", "t"}});
    std::string patch = zip_of(src, "patch.zip", {{"exefs/main", "code"}});
    const std::string refused =
        "Selecciona una única carpeta romfs con archivos, o la carpeta que la contiene. Extrae "
        "antes los ZIP/RAR. No se admiten enlaces ni paquetes con varias carpetas romfs.";
    auto message = [this](const std::string &want) {
        d.add([this, want] {
            std::string got = drive_answer_message();
            if (got.empty())
                return false;
            if (got != want)
                d.fail("message \"" + got + "\"");
            return true;
        });
    };
    open_mods_tab();
    for (const char *folder : {"Two", "Empty"}) {
        d.then([this] { drive_click(dlg, 1013); });
        d.add([&, folder] { return answer_chooser(src / folder); });
        message(refused);
    }
    d.then([this] { drive_click(dlg, 1018); });
    d.add([&] { return answer_chooser(patch); });
    message("El ZIP no contiene una única carpeta romfs ni data. Los parches de código ExeFS no "
            "son compatibles.");
    d.then([this] {
        if (!drive_rows(dlg, 1012).empty())
            d.fail("a refused mod was listed");
        drive_click(dlg, 1014);
    });
    d.add([] { return answer_task(101); });
    d.add([&] { return answer_chooser(zip); });
    // The list refuses clicks while an import runs; the next waits for this one to land.
    expect_rows({"+tr.zip"});
    d.then([this] { drive_click(dlg, 1014); });
    d.add([] { return answer_task(100); });
    d.add([&] { return answer_chooser(src / "Tr"); });
    expect_rows({"+tr.zip", "+Tr"});
    d.then([this] {
        if (row_types(dlg) != std::vector<std::string>{"Traducción", "Traducción"})
            d.fail("the imports are not translations");
        drive_click(dlg, 2);
    });
    EXPECT_EQ(run(in), 0);
    EXPECT_EQ(mod_folders(in.mods), 2);
    EXPECT_EQ(
        ini_value(in.mods + "/" + folder_named(in.mods, "Tr") + "/mod.ini", "Mod", "translation"),
        "1");
}

namespace {

// Runs a command line through the shell; true when it exits 0.
bool sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The test's mod site: certificates of its own CA, and two servers (one with a certificate
// the CA never signed) from catalog_server.py.
struct Site {
    TmpDir dir{"site"};
    pid_t pids[2] = {-1, -1};
    int feeds[2] = {-1, -1};
    int ports[2] = {0, 0};
    std::string error;

    Site()
    {
        std::string d = dir.path;
        // example.com too: a redirect there would reach this server if it were followed.
        std::string names =
            "subjectAltName=DNS:gamebanana.com,DNS:files.gamebanana.com,DNS:example.com";
        bool ok = sh("cd '" + d +
                     "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA "
                     "-keyout ca.key -out ca.pem") &&
                  sh("cd '" + d +
                     "' && openssl req -newkey rsa:2048 -nodes -subj /CN=gamebanana.com "
                     "-keyout site.key -out site.csr") &&
                  sh("cd '" + d + "' && printf '" + names +
                     "\\n' > ext.cnf && openssl x509 -req -in "
                     "site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
                     "-out site.pem") &&
                  sh("cd '" + d +
                     "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                     "/CN=gamebanana.com -addext '" +
                     names + "' -keyout bad.key -out bad.pem");
        if (!ok) {
            error = "openssl could not make the certificates";
            return;
        }
        for (int i = 0; i < 2; i++)
            if (!start(i, i == 0 ? "site" : "bad"))
                return;
    }
    bool start(int i, const std::string &cert)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            error = "pipe";
            return false;
        }
        std::string script = std::string(TROQ_SOURCE_DIR) + "/tests/nx/runtime/catalog_server.py";
        std::vector<std::string> args = {"python3", script, dir.path, dir / (cert + ".pem"),
                                         dir / (cert + ".key")};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string game = "CATALOG_GAME=" + std::to_string(TROQ_CATALOG_GAME_ID);
        std::vector<char *> envp;
        for (char **e = environ; *e; e++)
            envp.push_back(*e);
        envp.push_back(game.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int rc = posix_spawnp(&pids[i], "python3", &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        feeds[i] = in[1];
        if (rc != 0) {
            error = "cannot start python3";
            close(out[0]);
            return false;
        }
        std::string line;
        gint64 until = g_get_monotonic_time() + 20 * 1000000;
        while (line.find('\n') == std::string::npos && g_get_monotonic_time() < until) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 200) > 0) {
                char buf[64];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                line.append(buf, (size_t)n);
            }
        }
        close(out[0]);
        ports[i] = atoi(line.c_str());
        if (!ports[i])
            error = "the server did not start";
        return ports[i] != 0;
    }
    ~Site()
    {
        for (int i = 0; i < 2; i++) {
            if (feeds[i] >= 0)
                close(feeds[i]); // the server ends when its input closes
            if (pids[i] > 0) {
                gint64 until = g_get_monotonic_time() + 5 * 1000000;
                while (waitpid(pids[i], nullptr, WNOHANG) == 0) {
                    if (g_get_monotonic_time() > until) {
                        kill(pids[i], SIGKILL);
                        waitpid(pids[i], nullptr, 0);
                        break;
                    }
                    g_usleep(20000);
                }
            }
        }
    }
    void mode(const char *m) { put_file(dir / "mode", m); }
    std::string requests() { return get_file(dir / "requests"); }
};

// Both site hosts go to one of the servers, and so do the places the refused redirects
// name, so that only the launcher's own checks keep it from them.
struct Route {
    std::vector<std::string> entries;
    std::vector<const char *> list;
    explicit Route(int port)
    {
        for (const char *h : {"gamebanana.com:443", "files.gamebanana.com:443", "example.com:443",
                              "files.gamebanana.com:8443", "files.gamebanana.com:80"})
            entries.push_back(std::string(h) + ":127.0.0.1:" + std::to_string(port));
        for (auto &e : entries)
            list.push_back(e.c_str());
        list.push_back(nullptr);
    }
};

// Waits for the catalogue's request to end and checks the status line it leaves.
std::function<bool()> final_status(Drive &d, GtkWidget *const &cat, std::string want,
                                   std::string name)
{
    return [&d, &cat, want, name] {
        std::string s = label_text(cat, 1034);
        if (s.empty() || s == "Descargando..." || s == "Consultando GameBanana...")
            return false;
        if (s != want)
            d.fail(name + ": the status says \"" + s + "\"");
        return true;
    };
}

int report_rows(GtkWidget *dialog)
{
    GtkWidget *w = drive_find(dialog, 1030);
    return w ? gtk_tree_model_iter_n_children(gtk_tree_view_get_model(GTK_TREE_VIEW(w)), nullptr)
             : -1;
}

std::string report_cell(GtkWidget *dialog, int row, int col)
{
    GtkWidget *w = drive_find(dialog, 1030);
    GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(w));
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(m, &it, nullptr, row))
        return "(none)";
    gchar *s = nullptr;
    gtk_tree_model_get(m, &it, col, &s, -1);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

const char *const NO_CONNECTION =
    "No se ha podido conectar con GameBanana. Comprueba la conexión y vuelve a intentarlo.";
const char *const INSTALLED = "Instalado. Actívalo y guarda los cambios en la pestaña Mods.";

int mod_folders(const std::string &mods)
{
    int n = 0;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(mods, ec))
        n += e.is_directory() && e.path().filename().string()[0] != '.';
    return n;
}

} // namespace

// The catalogue: the index listed (at most 100 rows, other games left out, names cleaned),
// a code patch only noticed, a ZIP installed through up to 5 redirects between the two
// hosts; every refusal (another host, plain HTTP, another port, a 6th redirect, a
// certificate of no known CA, JSON that is not JSON, a download larger than stated) ends
// with the connection message and installs nothing.
TEST_F(ModsTest, Catalogue)
{
    Site site;
    ASSERT_TRUE(site.error.empty()) << site.error;
    {
        TmpDir z("sitezip");
        std::string made = zip_of(z, "mod.zip", {{"MyMod/romfs/hello.txt", "from the site"}});
        ASSERT_TRUE(fs::copy_file(made, site.dir / "mod.zip"));
    }
    setenv("SSL_CERT_FILE", (site.dir / "ca.pem").c_str(), 1);
    Route good(site.ports[0]), bad(site.ports[1]);
    g_catalog_connect_to = good.list.data();
    Install in;

    struct Row {
        const char *mode;
        bool bad_certificate;
        bool index_fails; // the index itself is refused
        const char *status;
    } rows[] = {
        {"ok", false, false, INSTALLED},       {"five", false, false, INSTALLED},
        {"six", false, false, NO_CONNECTION},  {"otherhost", false, false, NO_CONNECTION},
        {"http", false, false, NO_CONNECTION}, {"port", false, false, NO_CONNECTION},
        {"big", false, false, NO_CONNECTION},  {"badjson", false, true, NO_CONNECTION},
        {"ok", true, true, NO_CONNECTION},
    };
    const std::string cleaned = "Texto[Mod]name=evil %s";
    GtkWidget *cat = nullptr;
    open_mods_tab();
    int installed = 0;
    for (const Row &r : rows) {
        std::string name = std::string(r.mode) + (r.bad_certificate ? " (bad certificate)" : "");
        if (!strcmp(r.status, INSTALLED))
            installed++;
        d.then([&, r, name] {
            site.mode(r.mode);
            g_catalog_connect_to = r.bad_certificate ? bad.list.data() : good.list.data();
            drive_click(dlg, 1019);
        });
        d.add([&] { return (cat = drive_window("241")) != nullptr; });
        if (r.index_fails) {
            d.add(final_status(d, cat, NO_CONNECTION, name));
            d.then([&, name] {
                if (report_rows(cat) != 0)
                    d.fail(name + ": rows listed");
            });
        } else {
            d.add([&] { return report_rows(cat) == 100; });
            d.then([&, name] {
                if (report_cell(cat, 0, 0) != cleaned || report_cell(cat, 0, 2) != "Traducción")
                    d.fail(name + ": first row " + report_cell(cat, 0, 0));
                if (report_cell(cat, 1, 0) != "Patch" || report_cell(cat, 2, 0) != "Mod 3")
                    d.fail(name + ": another game's record is listed");
                // A code patch is only noticed: no request goes out for it.
                drive_select_row(cat, 1030, 1);
                drive_click(cat, 1032);
            });
            d.add([&] {
                return label_text(cat, 1034) ==
                       "Los parches de código ExeFS requieren recompilar el juego y no se "
                       "instalan como mods de datos.";
            });
            d.then([&] {
                drive_select_row(cat, 1030, 0);
                drive_click(cat, 1032);
            });
            auto content = std::make_shared<std::string>();
            d.add([content] { return answer_task(100, content.get()); });
            d.then([&, content, name] {
                if (*content != cleaned)
                    d.fail(name + ": the file choice shows " + *content);
            });
            d.add(final_status(d, cat, r.status, name));
        }
        d.then([&, name, installed] {
            if (mod_folders(in.mods) != installed)
                d.fail(name + ": " + std::to_string(mod_folders(in.mods)) + " mods");
            std::error_code ec;
            if (fs::exists(in.mods + "/.downloads") && !fs::is_empty(in.mods + "/.downloads", ec))
                d.fail(name + ": a download was left");
            drive_click(cat, 2);
        });
        d.add([] { return drive_window("241") == nullptr; });
    }
    // Closing during a download waits for the worker, which stops and leaves no file.
    d.then([&] {
        site.mode("slow");
        g_catalog_connect_to = good.list.data();
        drive_click(dlg, 1019);
    });
    d.add([&] { return (cat = drive_window("241")) != nullptr; });
    d.add(final_status(
        d, cat, "Catálogo de TROQ++. Selecciona un mod para consultar sus archivos ZIP.", "slow"));
    d.then([&] {
        drive_select_row(cat, 1030, 0);
        drive_click(cat, 1032);
    });
    d.add([] { return answer_task(100); });
    d.add([&] {
        return label_text(cat, 1034) == "Descargando..." && fs::exists(in.mods + "/.downloads") &&
               !fs::is_empty(in.mods + "/.downloads");
    });
    d.then([&] { drive_click(cat, 2); });
    d.add([&] { return label_text(cat, 1034) == "Cancelando..."; });
    d.add([] { return drive_window("241") == nullptr; });
    d.then([&] {
        if (!fs::is_empty(in.mods + "/.downloads"))
            d.fail("the cancelled download was left");
        if (mod_folders(in.mods) != installed)
            d.fail("the cancelled download was installed");
    });
    d.then([this] { drive_click(dlg, 2); });
    EXPECT_EQ(run(in, 120), 0);
    g_catalog_connect_to = nullptr;
    unsetenv("SSL_CERT_FILE");

    std::string requests = site.requests();
    EXPECT_EQ(requests.find("/apiv11/Mod/78/"), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET gamebanana.com /apiv11/Mod/Index?_aFilters%5BGeneric_Game%5D=" +
                            std::to_string(TROQ_CATALOG_GAME_ID) +
                            "&_nPerpage=50 TROQLauncher/1.0 | application/json, "
                            "application/zip, application/octet-stream\n"),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find("GET files.gamebanana.com /files/mod.zip"), std::string::npos);
    EXPECT_EQ(requests.find("example.com"), std::string::npos) << "refused before connecting";
    // The two installed mods: the name in one line of "mod.ini", the page as the source.
    std::string id = folder_named(in.mods, cleaned);
    ASSERT_NE(id, "(none)");
    std::string meta = get_file(in.mods + "/" + id + "/mod.ini");
    EXPECT_EQ(meta, "[Mod]\nname=" + cleaned +
                        "\ntranslation=1\nsource=https://gamebanana.com/mods/77\n");
    EXPECT_EQ(get_file(in.mods + "/" + id + "/romfs/hello.txt"), "from the site");
}
