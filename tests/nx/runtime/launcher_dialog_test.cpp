// The launcher's dialogs in this process on a private X display, driven through their real
// widgets: what saving refuses and writes, stored values as the game will use them, what
// "&Jugar" needs, navigation with a controller (an SDL virtual one), the window icons, and
// the setup entry with the antivirus help.
//
// One display serves the whole program (the toolkit opens one), with its own runtime, home,
// configuration and data folders; message boxes are real boxes that the drive answers.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/xvfb.h"
#include "launcher_drive.h"
#include "nx/runtime/launcher.h"
#include "nx/runtime/launcher_ini.h"
#include "nx/runtime/launcher_security.h"
#include "nx/runtime/platform/backend/icon.h"

namespace {

struct Desktop {
    Xvfb x{"1280x1024x24"};
    TmpDir home{"home"};
    std::string opened = home / "opened.txt"; // what the desktop's link handler was given

    Desktop()
    {
        x.export_env();
        setenv("HOME", home.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("CI");
        // A person at the desktop: message boxes are shown (and answered by the drive).
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        // The desktop opens web links with a handler that notes them.
        kiv_mkdirs((home / "data/applications").c_str());
        kiv_mkdirs((home / "config").c_str());
        std::string script = home / "open-link.sh";
        put_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
        chmod(script.c_str(), 0755);
        put_file(home / "data/applications/open-link.desktop",
                 "[Desktop Entry]\nType=Application\nName=Open link\nExec=" + script +
                     " %u\nMimeType=x-scheme-handler/https;\n");
        put_file(home / "config/mimeapps.list",
                 "[Default Applications]\nx-scheme-handler/https=open-link.desktop\n");
    }
};

Desktop &desktop()
{
    static Desktop d;
    return d;
}

struct Install {
    TmpDir dir{"inst"};
    std::string folder = dir.path + "/";
    std::string exe = folder + "TROQRecomp";

    explicit Install(bool ready = true, bool original = true, bool spanish = true)
    {
        kiv_mkdirs((folder + "TROQ_data/exefs").c_str());
        kiv_mkdirs((folder + "TROQ_data/translations/es").c_str());
        if (ready) {
            put_file(folder + "TROQ_code.dll", "code");
            put_file(folder + "TROQ_data/exefs/main", "main");
        }
        if (original)
            put_file(folder + "TROQ_data/romfs.bin", "image");
        if (spanish)
            put_file(folder + "TROQ_data/translations/es/romfs.bin", "image");
    }
    std::string ini() const { return folder + "TROQ.ini"; }
};

struct DialogTest : ::testing::Test {
    Drive d;
    GtkWidget *dlg = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(desktop().x.error.empty()) << desktop().x.error;
        unsetenv("TROQ_LANGUAGE");
    }

    int run(const Install &in, int seconds = 30)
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

    void open_main()
    {
        d.add([this] { return (dlg = drive_window("240")) != nullptr; });
    }
    // Presses a button and expects the message box it brings up.
    void press_expecting(int id, const std::string &message)
    {
        d.then([this, id] { drive_click(dlg, id); });
        d.add([this, message] {
            std::string got = drive_answer_message();
            if (got.empty())
                return false;
            if (got != message)
                d.fail("step " + std::to_string(d.at) + ": message \"" + got + "\", not \"" +
                       message + "\"");
            return true;
        });
    }
    std::string text(int id)
    {
        GtkWidget *w = drive_find(dlg, id);
        if (!w)
            return "(none)";
        if (GTK_IS_COMBO_BOX(w) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(w)))
            w = gtk_bin_get_child(GTK_BIN(w));
        if (GTK_IS_ENTRY(w))
            return gtk_entry_get_text(GTK_ENTRY(w));
        if (GTK_IS_COMBO_BOX_TEXT(w)) {
            gchar *t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w));
            std::string s = t ? t : "";
            g_free(t);
            return s;
        }
        if (GTK_IS_LABEL(w))
            return drive_template_text(gtk_label_get_label(GTK_LABEL(w)));
        if (GTK_IS_TOGGLE_BUTTON(w))
            return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "on" : "off";
        if (GTK_IS_BUTTON(w))
            return drive_template_text(gtk_button_get_label(GTK_BUTTON(w)));
        return "(?)";
    }
    void expect_text(int id, const std::string &want)
    {
        d.then([this, id, want] {
            std::string got = text(id);
            if (got != want)
                d.fail(std::to_string(id) + " shows \"" + got + "\", not \"" + want + "\"");
        });
    }
};

std::string value(const std::string &file, const char *section, const char *key)
{
    char v[256];
    launcher_ini_read(file.c_str(), section, key, "(missing)", v, sizeof v);
    return v;
}

} // namespace

// Every value is checked before anything is written: the Discord identifier first, then the
// frame-rate limit, then the controller's numbers, each with its own message box.
TEST_F(DialogTest, SavingRefusesBadValuesAndWritesGoodOnes)
{
    Install in;
    // Stored by hand: longer than the edit lets anyone type.
    put_file(in.folder + "TROQ.discord.ini", "[Discord]\napplication_id=123456789012345678901\n");
    open_main();
    const std::string discord = "Indica un ID de aplicación de Discord válido.";
    const std::string fps = "Indica un límite entre 10 y 1000 FPS, 0 para quitar el límite o game "
                            "para usar el del juego.";
    const std::string pad = "La zona muerta debe estar entre 0 y 90; la vibración, entre 0 y 100.";
    expect_text(1103, "123456789012345678901");     // a stored value shows as it is, to be refused
    d.then([this] { drive_type(dlg, 1001, "5"); }); // also bad, but the identifier comes first
    press_expecting(1009, discord);
    struct Row {
        int id;
        const char *typed;
        const std::string *message; // null: accepted
    } rows[] = {
        {1103, "", &discord},
        {1103, "12a", &fps}, // the letter cannot be typed: "12" is fine, and "5" is next
        {1103, "", &discord},
        {1103, "0", &discord},
        {1103, "99999999999999999999", &fps}, // 20 digits, past 64 bits, are fine; "5" is next
        {1103, "000", &discord},
        {1103, "123456789012345678901", &fps}, // the edit takes 20 of the 21 digits
        {1001, "1001", &fps},
        {1001, "", &fps},
        {1001, "60 ", &fps},
        {1001, "GAME", nullptr},
        {1001, "0", nullptr},
        {1007, "91", &pad},
        {1007, "90", nullptr},
        {1008, "101", &pad},
        {1008, "", &pad},
        {1008, "0", nullptr},
    };
    for (const Row &r : rows) {
        d.then([this, r] { drive_type(dlg, r.id, r.typed); });
        if (r.message) {
            press_expecting(1009, *r.message);
        } else {
            d.then([this] { drive_click(dlg, 1009); });
            d.add([this] { return drive_answer_message().empty(); });
            expect_text(1010, "Ajustes guardados. Se aplicarán al iniciar el juego.");
        }
    }
    d.then([this] { drive_type(dlg, 1001, "12a"); }); // letters cannot be typed into digits...
    expect_text(1001, "12a");                         // ...but the frame-rate list takes text
    d.then([this] { drive_type(dlg, 1007, "4x5"); });
    expect_text(1007, "45");
    d.then([this] { drive_type(dlg, 1001, "45"); });
    d.then([this] { drive_click(dlg, 2); }); // "Salir": the last changes are not saved
    EXPECT_EQ(run(in), 0);

    EXPECT_EQ(value(in.ini(), "Performance", "fps_limit"), "0");
    EXPECT_EQ(value(in.ini(), "Controllers", "gamepad_deadzone"), "90");
    EXPECT_EQ(value(in.ini(), "Controllers", "gamepad_rumble"), "0");
    EXPECT_EQ(value(in.ini(), "Launcher", "translation"), "original");
    EXPECT_EQ(value(in.ini(), "Launcher", "ui_language"), "es");
    EXPECT_EQ(value(in.folder + "TROQ.discord.ini", "Discord", "application_id"),
              "12345678901234567890");
    EXPECT_TRUE(kiv_is_file((in.ini() + ".launcher.bak").c_str())) << "the previous file";
    EXPECT_EQ(getenv("TROQ_LANGUAGE"), nullptr);
}

// What "TROQ.ini" holds is shown as the game will take it; values none of the entries stand
// for get entries of their own, and keep their stored text when saved.
TEST_F(DialogTest, StoredValuesShowAsTheGameUsesThem)
{
    struct Row {
        const char *name, *ini, *legacy;
        const char *fps, *scale, *fullscreen, *vsync, *dead, *rumble, *translation;
    } rows[] = {
        {"no file", nullptr, "[Language]\nSpanish=1\n", "60", "100 % (nativa)", "off", "on", "20",
         "100", "Español · VALMOR 7.0"},
        {"stored",
         "[Performance]\nfps_limit=45\n[Graphics]\nresolution=1.25\nvsync=0\n"
         "[Launcher]\ntranslation=original\n",
         "[Language]\nSpanish=1\n", "45", "1.25 (actual)", "off", "off", "20", "100",
         "Original (japonés)"},
        {"out of range",
         "[Performance]\nfps_limit=5\n[Graphics]\nresolution=9\n[Display]\n"
         "fullscreen=7\n[Controllers]\ngamepad_deadzone=250\ngamepad_rumble=-4\n",
         nullptr, "10", "4 (actual)", "on", "on", "90", "0", "Original (japonés)"},
        {"not numbers",
         "[Performance]\nfps_limit=fast\n[Graphics]\nresolution=big\nvsync=no\n"
         "[Controllers]\ngamepad_deadzone=x\n[Launcher]\ntranslation=ES\n",
         nullptr, "60", "100 % (nativa)", "off", "on", "20", "100", "Español · VALMOR 7.0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Install in;
        if (r.ini)
            put_file(in.ini(), r.ini);
        if (r.legacy)
            put_file(in.folder + "TROQ.language.ini", r.legacy);
        d = Drive();
        open_main();
        expect_text(1001, r.fps);
        expect_text(1002, r.scale);
        expect_text(1003, r.fullscreen);
        expect_text(1004, r.vsync);
        expect_text(1007, r.dead);
        expect_text(1008, r.rumble);
        expect_text(1000, r.translation);
        d.then([this] { drive_click(dlg, 2); });
        EXPECT_EQ(run(in), 0);
        EXPECT_EQ(kiv_path_exists(in.ini().c_str()), r.ini != nullptr) << "closing saved nothing";
    }

    // The entry made for a stored 1.25 changes language with the dialog, and saving with it
    // chosen keeps the stored text.
    Install in;
    put_file(in.ini(), "[Graphics]\nresolution=1.25\n[Performance]\nfps_limit=45\n");
    d = Drive();
    open_main();
    d.then([this] { drive_select_text(dlg, 1020, "English"); });
    expect_text(1002, "1.25 (current)");
    expect_text(1001, "45");
    d.then([this] { drive_click(dlg, 1009); });
    d.then([this] { drive_click(dlg, 2); });
    EXPECT_EQ(run(in), 0);
    EXPECT_EQ(value(in.ini(), "Graphics", "resolution"), "1.25");
    EXPECT_EQ(value(in.ini(), "Performance", "fps_limit"), "45");
    EXPECT_EQ(value(in.ini(), "Launcher", "ui_language"), "en");
}

// "&Jugar" with the untranslated content chosen needs its image; the translation chosen sets
// TROQ_LANGUAGE for the game.
TEST_F(DialogTest, PlayNeedsTheChosenContent)
{
    struct Row {
        const char *name;
        bool original;
        int choose;           // translation entry
        bool refused;         // the message, and the dialog stays
        const char *language; // TROQ_LANGUAGE after play
    } rows[] = {
        {"original missing", false, 0, true, "es"},
        {"original", true, 0, false, "original"},
        {"spanish", true, 1, false, "es"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        unsetenv("TROQ_LANGUAGE");
        Install in(true, r.original, true);
        d = Drive();
        open_main();
        d.then([this, r] { drive_select(dlg, 1000, r.choose); });
        if (r.refused) {
            press_expecting(1, "No se encuentra el contenido original del juego. Selecciona una "
                               "traducción instalada o restaura los archivos originales.");
            d.then([this] { drive_select(dlg, 1000, 1); });
        }
        d.then([this] { drive_click(dlg, 1); });
        EXPECT_EQ(run(in), 2);
        const char *lang = getenv("TROQ_LANGUAGE");
        EXPECT_STREQ(lang ? lang : "(unset)", r.language);
        EXPECT_EQ(get_file(in.folder + "mods/active.txt"), "");
        EXPECT_EQ(get_file(in.folder + "TROQ.discord.ini").substr(0, 2), "\xFF\xFE");
    }
}

// A controller: buttons held when the dialog opens do nothing until pressed again; the d-pad
// moves the focus in the dialog's order; A clicks buttons, ticks boxes and steps lists; B
// leaves.
TEST_F(DialogTest, ControllerNavigation)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    SDL_VirtualJoystickDesc desc = {};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.name = "test pad";
    int device = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(device, 0) << SDL_GetError();
    SDL_Joystick *pad = SDL_JoystickOpen(device);
    ASSERT_TRUE(pad);
    auto set = [pad](SDL_GameControllerButton b, int down) {
        SDL_JoystickSetVirtualButton(pad, b, (Uint8)down);
    };
    auto wait = [this](int ms) {
        auto until = std::make_shared<gint64>(0);
        d.add([until, ms] {
            if (!*until)
                *until = g_get_monotonic_time() + ms * 1000;
            return g_get_monotonic_time() >= *until;
        });
    };
    auto focused = [this](int id) {
        d.add([this, id] {
            GtkWidget *f = gtk_window_get_focus(GTK_WINDOW(dlg));
            GtkWidget *w = drive_find(dlg, id);
            return f && w && (f == w || gtk_widget_is_ancestor(f, w));
        });
    };

    Install in;
    set(SDL_CONTROLLER_BUTTON_A, 1); // held while the launcher starts
    open_main();
    d.add([this] {
        gtk_window_present(GTK_WINDOW(dlg));
        return gtk_window_is_active(GTK_WINDOW(dlg)); // the polls only act in the foreground
    });
    focused(1);
    wait(300);
    d.add([this] { return drive_window("240") != nullptr; }); // A held did not play
    d.then([set] { set(SDL_CONTROLLER_BUTTON_A, 0); });
    wait(200);
    // Up from "&Jugar" is the status line's neighbour that takes the focus: the language list.
    d.then([set] { set(SDL_CONTROLLER_BUTTON_DPAD_UP, 1); });
    focused(1020);
    d.then([set] { set(SDL_CONTROLLER_BUTTON_DPAD_UP, 0); });
    wait(200);
    // A steps the list (en, es, ja): from Spanish to Japanese, and the dialog follows within
    // the 2 s of its language timer.
    d.then([set] { set(SDL_CONTROLLER_BUTTON_A, 1); });
    d.add([this] { return text(1020) == "日本語"; });
    d.add([this] { return text(1009) == "適用"; });
    d.then([set] { set(SDL_CONTROLLER_BUTTON_A, 0); });
    wait(200);
    d.then([set] { set(SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1); });
    focused(1);
    d.then([set] { set(SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0); });
    wait(200);
    d.then([set] { set(SDL_CONTROLLER_BUTTON_B, 1); });
    int answer = run(in, 30);
    set(SDL_CONTROLLER_BUTTON_B, 0);
    EXPECT_EQ(answer, 0) << "B leaves";

    // Pressed again (released first), A plays.
    d = Drive();
    open_main();
    d.add([this] {
        gtk_window_present(GTK_WINDOW(dlg));
        return gtk_window_is_active(GTK_WINDOW(dlg));
    });
    focused(1);
    d.then([set] { set(SDL_CONTROLLER_BUTTON_A, 1); });
    EXPECT_EQ(run(in, 30), 2);
    set(SDL_CONTROLLER_BUTTON_A, 0);
    SDL_JoystickClose(pad);
    SDL_JoystickDetachVirtual(device);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

namespace {

// The window's _NET_WM_ICON: its images, each size then the pixels (0xAARRGGBB).
std::vector<std::pair<int, std::vector<uint32_t>>> wm_icons(Window win)
{
    std::vector<std::pair<int, std::vector<uint32_t>>> out;
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return out;
    Atom prop = XInternAtom(dpy, "_NET_WM_ICON", False), type;
    int format;
    unsigned long n = 0, left = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, win, prop, 0, 1 << 24, False, XA_CARDINAL, &type, &format, &n,
                           &left, &data) == Success &&
        data && format == 32) {
        const unsigned long *v = (const unsigned long *)data; // 32-bit items come as longs
        for (unsigned long i = 0; i + 2 <= n;) {
            unsigned long w = v[i], h = v[i + 1];
            if (w != h || i + 2 + w * h > n)
                break;
            std::vector<uint32_t> px(v + i + 2, v + i + 2 + w * h);
            out.push_back({(int)w, px});
            i += 2 + w * h;
        }
    }
    if (data)
        XFree(data);
    XCloseDisplay(dpy);
    return out;
}

bool same_icon(const std::vector<uint32_t> &got, int has_dlc, int size)
{
    std::vector<uint32_t> want((size_t)size * size);
    icon_render(has_dlc, size, want.data());
    return got == want;
}

} // namespace

// The dialogs and the game window take the picture with the add-on mark exactly when an
// add-on archive is installed; the dialogs get every size.
TEST_F(DialogTest, WindowIcons)
{
    for (int dlc : {0, 1}) {
        SCOPED_TRACE(dlc);
        Install in;
        if (dlc) {
            kiv_mkdirs((in.folder + "TROQ_data/system/archives").c_str());
            put_file(in.folder + "TROQ_data/system/archives/0100F2C0115B7003.romfs", "content");
        }
        d = Drive();
        open_main();
        std::vector<std::pair<int, std::vector<uint32_t>>> icons;
        d.add([this, &icons] {
            icons = wm_icons(GDK_WINDOW_XID(gtk_widget_get_window(dlg)));
            return !icons.empty();
        });
        d.then([this] { drive_click(dlg, 2); });
        EXPECT_EQ(run(in), 0);
        ASSERT_EQ(icons.size(), (size_t)ICON_SIZE_COUNT);
        for (int i = 0; i < ICON_SIZE_COUNT; i++) {
            EXPECT_EQ(icons[(size_t)i].first, g_icon_sizes[i]);
            EXPECT_TRUE(same_icon(icons[(size_t)i].second, dlc, g_icon_sizes[i]))
                << g_icon_sizes[i];
        }
        EXPECT_FALSE(same_icon(icons[3].second, !dlc, g_icon_sizes[3]))
            << "the two pictures differ";
    }

    // The game window, through the back end.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window *win = SDL_CreateWindow("game", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    ASSERT_TRUE(win) << SDL_GetError();
    for (int dlc : {1, 0}) {
        backend_icon_apply(win, dlc);
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(win, &info));
        auto icons = wm_icons(info.info.x11.window);
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].first, ICON_WINDOW_SIZE);
        EXPECT_TRUE(same_icon(icons[0].second, dlc, ICON_WINDOW_SIZE)) << dlc;
    }
    SDL_DestroyWindow(win);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// A folder that is not prepared goes to the setup dialog; from there the antivirus help says
// that the system could not be asked, copies the install folder's path exactly, opens the
// guide with the desktop's handler and reports a target nothing can open.
TEST_F(DialogTest, SetupEntryAndAntivirusHelp)
{
    TmpDir base("inst");
    std::string folder = base / "Juegos de prueba ñ 日本/";
    kiv_mkdirs(folder.c_str());
    unlink(desktop().opened.c_str());
    GtkWidget *setup = nullptr, *av = nullptr;
    d.add([&] { return (setup = drive_window("242")) != nullptr; });
    d.then([&] { drive_click(setup, 1076); });
    d.add([&] { return (av = drive_window("243")) != nullptr; });
    d.then([&] {
        dlg = av;
        std::string status = text(1200);
        if (status != "No se pudo consultar el antivirus de Windows.")
            d.fail("status " + status);
        if (text(1201) != folder)
            d.fail("folder " + text(1201));
        drive_click(av, 1202);
    });
    d.add([&] {
        return text(1205) == "Ruta copiada. Pégala en el selector de exclusiones de tu antivirus.";
    });
    d.then([&] {
        gchar *clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (!clip || folder != clip)
            d.fail(std::string("clipboard ") + (clip ? clip : "(empty)"));
        g_free(clip);
        drive_click(av, 1204);
    });
    d.add([&] { return get_file(desktop().opened).find("https://") == 0; });
    d.then([&] { drive_click(av, 1203); }); // the system's security app: nothing here opens it
    d.add([&] {
        std::string m = drive_answer_message();
        if (m.empty())
            return false;
        if (m != "No se pudo abrir la configuración o la guía. Abre tu antivirus desde el menú "
                 "Inicio.")
            d.fail("message " + m);
        return true;
    });
    d.then([&] { drive_click(av, 2); });
    d.add([&] { return drive_window("243") == nullptr; });
    d.then([&] { drive_click(setup, 2); });
    d.start(30);
    int answer = launcher_start(1, (folder + "TROQRecomp").c_str());
    d.stop();
    std::string all;
    for (auto &e : d.errors)
        all += e + "\n";
    EXPECT_TRUE(d.errors.empty()) << all;
    EXPECT_EQ(answer, 0) << "the setup was cancelled";
    EXPECT_EQ(get_file(desktop().opened),
              "https://support.microsoft.com/windows/"
              "virus-and-threat-protection-in-the-windows-security-app-1362f4cd-d71a-b52a-0b66-"
              "c2820032b65e\n");
    EXPECT_FALSE(launcher_security_detected());
}
