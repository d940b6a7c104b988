// The command-line driver (see driver.h): the argument pass, the decision between the
// runtime, the direct commands (-r, -x) and the dump pipeline, the tool paths, and the
// pipeline itself.
//
// The pipeline's only lasting state is on disk: an extraction folder is published only
// after its stage succeeded, and a prepared game counts as finished only when its ABI
// marker holds kiv_game_stamp(), which the recompile command writes last.
#include "nx/runtime/driver/driver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "common/utilities/build_info.h"
#include "common/utilities/log.h"
#include "common/utilities/user_dirs.h"
#include "nx/loader/build.h"
#include "nx/loader/program.h"
#include "nx/runtime/settings.h"

#ifndef TROQ_SOURCE_DIR
#define TROQ_SOURCE_DIR ""
#endif
#ifndef TROQ_BUILD_DIR
#define TROQ_BUILD_DIR ""
#endif

namespace {

// Takes ownership of a malloc'd string from the kiv_ helpers and frees it after copying. Null
// becomes an empty string, so callers test empty() to learn that a path helper failed.
std::string own(char *text)
{
    std::string s = text ? text : "";
    free(text);
    return s;
}

std::string join(const std::string &a, const std::string &b)
{
    return own(kiv_path_join(a.c_str(), b.c_str()));
}

// Counts both slash kinds as separators and points into the argument, so the result lives only as
// long as path does. A path ending in a separator yields an empty name, which is why prepared_game
// strips trailing ones first.
const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

// Looks for the last dot in the final component only, so a dot in a folder name cannot match.
// "dumps.v1/Game.XCI" has the extension ".xci", while "dumps.xci/Game" has none.
bool has_ext(const char *path, const char *ext)
{
    const char *name = last_component(path);
    const char *dot = strrchr(name, '.');
    return dot && strcasecmp(dot, ext) == 0;
}

void driver_usage(void)
{
    kiv_tool_console();
    puts("Usage: TROQRecomp [OPTIONS] INPUT [-- GAME_ARGUMENTS...]\n  INPUT                  Run "
         "a prepared game or an extracted executable\n  -r, --recomp           Recompile "
         "extracted ExeFS/NRO\n  -H, --headless         Run without a window or swapchain\n  "
         "Container extraction and decryption are not included in this build.");
    puts("  -f, --fullscreen       Start fullscreen for this run (--fullscreen=0: windowed)\n   "
         "                      Without either, the game's .ini decides\n  --touch=0|1|2        "
         "  The game's touch screen: off, fingers, or fingers and the mouse\n  --controls=0|1   "
         "      The on-screen controls: hidden or shown (the game's menu sets them)\n  "
         "--KEY=VALUE            Any setting of the game's .ini, for this run (--settings lists "
         "them)");
    puts("  --backend=llvm|gcc     Select the recompiler backend for preparation\n  -r -h       "
         "          Recompilation options\n  --game=games/Game      Run a compiled game");
    puts("  --outdir DIR           Played or prepared, where the game's folder goes (default: "
         "games/)\n  --out DIR              Played or prepared, the dump's extraction (default: "
         "work/<its name>)\n  --repo DIR             The data folder: games/, work/ and the keys "
         "(default: a\n                         .TROQRecomp folder beside the AppImage or the "
         "program,\n                         else the user's data folder,\n                      "
         "   $XDG_DATA_HOME/TROQRecomp)");
    puts("  --build-dir DIR        Override this build's build directory");
}

// Forwarded options whose value is the next argument.
const char *const k_valued[] = {"--update", "--name",    "--out",    "--keys",    "--title-keys",
                                "-o",       "--outname", "--outdir", "--runtime", "--target",
                                "-O",       "--jobs",    "--chunk",  "--backend"};

// parse must know these options, or their values would be mistaken for the input: in "--name Foo
// dump.xci" the input is dump.xci, not Foo.
bool takes_value(const char *a)
{
    for (const char *k : k_valued)
        if (strcmp(a, k) == 0)
            return true;
    return false;
}

// The result of parse. The pointers refer to argv's strings and nothing is copied, so argv must
// outlive it.
struct Cmd {
    int flags = 0;
    bool help = false;
    const char *repo = nullptr, *build_dir = nullptr, *backend = nullptr;
    std::vector<const char *> fwd; // forwarded arguments, in order
    // The first plain argument that is not an option's value. It is also in fwd as the same
    // pointer, which pipeline relies on to skip it there.
    const char *input = nullptr;
    // Kept apart from game because a bare "--" with nothing after it leaves game empty, yet is
    // still passed on by recompile_command and refused by pipeline with -r.
    bool dashdash = false;
    std::vector<const char *> game; // after "--"
};

bool window_options(int flags)
{
    return flags & (KIV_HEADLESS | KIV_GDB | KIV_FULLSCREEN | KIV_WINDOWED);
}

// Answers -1 to go on, else the exit status.
int parse(int argc, char **argv, Cmd *c)
{
    // One pass from left to right; for options given twice the later one wins, as with --backend,
    // --repo or the fullscreen pair. Everything after "--" goes to game unread, so option-like
    // text there has no effect here.
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            c->dashdash = true;
            for (int k = i + 1; k < argc; k++)
                c->game.push_back(argv[k]);
            break;
        }
        // The third character tells the two apart: 'r' for --repo, 'b' for --build-dir. Neither is
        // put in fwd, as resolve turns them into paths instead.
        if (strcmp(a, "--repo") == 0 || strcmp(a, "--build-dir") == 0) {
            if (i + 1 >= argc)
                return kiv_error("%s requires a directory", a);
            (a[2] == 'r' ? c->repo : c->build_dir) = argv[++i];
        } else if (strcmp(a, "-x") == 0 || strcmp(a, "--extract") == 0) {
            c->flags |= KIV_EXTRACT;
        } else if (strcmp(a, "-r") == 0 || strcmp(a, "--recomp") == 0) {
            c->flags |= KIV_RECOMP;
        } else if (strcmp(a, "-H") == 0 || strcmp(a, "--headless") == 0) {
            c->flags |= KIV_HEADLESS;
        } else if (strncmp(a, "--headless=", 11) == 0) {
            // Refused here, because otherwise it would fall to the last branch and be forwarded
            // like a --KEY=VALUE setting.
            return kiv_error("unknown option: %s", a);
        } else if (strcmp(a, "-f") == 0 || strcmp(a, "--fullscreen") == 0 ||
                   strcmp(a, "--fullscreen=1") == 0) {
            // Setting one flag clears its opposite, so at most one of the two is ever set. With
            // neither set, no window mode is passed to the game.
            c->flags = (c->flags | KIV_FULLSCREEN) & ~KIV_WINDOWED;
        } else if (strcmp(a, "--fullscreen=0") == 0) {
            c->flags = (c->flags | KIV_WINDOWED) & ~KIV_FULLSCREEN;
        } else if (strncmp(a, "--fullscreen=", 13) == 0) {
            return kiv_error("unknown option: %s", a);
        } else if (strcmp(a, "-s") == 0 || strcmp(a, "-S") == 0) {
            return kiv_error("the GDB stub is UNIX only");
        } else if (strcmp(a, "--backend") == 0 || strncmp(a, "--backend=", 10) == 0) {
            // "--backend" is nine characters long, so a[9] is either '=' or the terminating null.
            // The joined form has its name at a + 10, the separate form in the next argument,
            // which may be missing.
            const char *name = a[9] == '=' ? a + 10 : (i + 1 < argc ? argv[i + 1] : nullptr);
            if (!name || !*name)
                return kiv_error("--backend requires llvm or gcc");
            // The parsed number is dropped; the call only checks the name. The text is kept for
            // play_dump and also forwarded for a direct -r command.
            int b;
            if (kiv_backend_parse(name, &b) != 0)
                return kiv_error("unknown backend: %s", name);
            c->backend = name;
            c->fwd.push_back(a);
            if (a[9] != '=')
                c->fwd.push_back(argv[++i]);
        } else {
            // Help is recorded and forwarded as well, so "-r -h" reaches the recompile command
            // with its -h, while a plain -h prints the general usage in kiv_driver.
            if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0)
                c->help = true;
            c->fwd.push_back(a);
            // An option that needs a value but stands last is forwarded alone, leaving the
            // complaint to whoever reads the forwarded arguments.
            if (takes_value(a) && i + 1 < argc)
                c->fwd.push_back(argv[++i]);
            else if (a[0] != '-' && !c->input)
                c->input = a;
        }
    }
    return -1;
}

// The strings own the text that paths points into. Fill it in place and keep it alive for as long
// as paths is used; a copy's paths would still point into the first object.
struct Resolved {
    std::string repo, build, executable, source;
    KivPaths paths{};
};

// Answers -1 once the paths are filled, else the exit status, like parse. It may create the data
// folder, so callers finish their own option checks before calling it.
int resolve(const Cmd &c, const char *argv0, Resolved *r)
{
    std::string self = own(kiv_executable(argv0));
    std::string folder = self.empty() ? std::string() : own(kiv_dirname(self.c_str()));
    const char *build = c.build_dir ? c.build_dir : TROQ_BUILD_DIR;
    r->source =
        own(kiv_checkout(TROQ_SOURCE_DIR, build, folder.empty() ? nullptr : folder.c_str()));
    std::string data;
    bool default_data = false;
    // The data folder is the one given with --repo, else the default from kiv_data_dir, which is
    // created if needed, else the current directory. Only the default one counts for the checkout
    // notice below.
    if (c.repo) {
        data = c.repo;
    } else {
        data = own(kiv_data_dir(folder.empty() ? nullptr : folder.c_str()));
        if (!data.empty()) {
            if (kiv_mkdirs(data.c_str()) != 0)
                return kiv_error("cannot create the data folder %s", data.c_str());
            default_data = true;
        } else {
            data = ".";
        }
    }
    kiv_tool_console();
    if (default_data && !r->source.empty())
        kiv_checkout_left(r->source.c_str(), data.c_str());
    r->repo = own(kiv_absolute(data.c_str()));
    // Without --build-dir the build path falls back to the data folder, not to TROQ_BUILD_DIR,
    // which serves only in the search for the source checkout above.
    r->build = own(kiv_absolute(c.build_dir ? c.build_dir : data.c_str()));
    r->executable = self;
    if (r->repo.empty() || r->build.empty() || r->executable.empty())
        return kiv_error("cannot resolve tool paths");
    r->paths.repo = r->repo.c_str();
    r->paths.build = r->build.c_str();
    r->paths.executable = r->executable.c_str();
    // The source checkout is optional and passed on as null when none was found; the other three
    // paths are required.
    r->paths.source = r->source.empty() ? nullptr : r->source.c_str();
    return -1;
}

// Runs one preparation step in this process, with the forwarded arguments rebuilt into an
// argv-style array. Extraction returns before resolve, so it never creates a data folder.
int recompile_command(const Cmd &c, const char *argv0, bool extract)
{
    if (window_options(c.flags))
        return kiv_error("window and debugger options apply to game execution, not preparation");
    // Containers given with both flags go through pipeline instead, so arriving here with both
    // means the input is something else or is missing.
    if ((c.flags & KIV_EXTRACT) && (c.flags & KIV_RECOMP))
        return kiv_error("-rx requires an XCI, NSP, DXCI or DNSP dump");
    std::vector<char *> args;
    for (const char *a : c.fwd)
        args.push_back((char *)a);
    if (c.dashdash) {
        args.push_back((char *)"--");
        for (const char *a : c.game)
            args.push_back((char *)a);
    }
    if (extract)
        return kiv_extract((int)args.size(), args.data());
    Resolved r;
    int rc = resolve(c, argv0, &r);
    if (rc >= 0)
        return rc;
    // The array ends in a null as argv does, and the count passed on leaves that null out.
    args.push_back(nullptr);
    return kiv_recompile((int)args.size() - 1, args.data(), &r.paths);
}

// Second reading of the forwarded arguments, now strict: just the input, the backend, the two
// output folders and known settings may remain. All checks come before resolve, so a refused
// command line leaves no folder behind.
int pipeline(const Cmd &c, const char *argv0)
{
    std::vector<const char *> settings;
    const char *outdir = nullptr, *out = nullptr;
    bool extra = false;
    for (size_t i = 0; i < c.fwd.size(); i++) {
        const char *a = c.fwd[i];
        // Compares pointers, not text: a second argument spelled the same as the input is a
        // different pointer and still counts as extra.
        if (a == c.input)
            continue;
        // Already checked and stored by parse, so the option and its value are only stepped over.
        if (strcmp(a, "--backend") == 0) {
            i++;
            continue;
        }
        if (strncmp(a, "--backend=", 10) == 0)
            continue;
        // The sixth character decides: "--outdir" has 'd' there, "--out" its terminating null.
        if (strcmp(a, "--outdir") == 0 || strcmp(a, "--out") == 0) {
            if (i + 1 >= c.fwd.size())
                return kiv_error("%s requires a directory", a);
            (a[5] == 'd' ? outdir : out) = c.fwd[++i];
            continue;
        }
        // Only a double-dash argument with '=' is a setting. For "--touch=1" the '=' is at index
        // 7, so the key is the five characters "touch"; the whole argument is then handed to the
        // game unchanged.
        const char *eq = a[0] == '-' && a[1] == '-' ? strchr(a, '=') : nullptr;
        if (eq) {
            std::string key(a + 2, (size_t)(eq - a - 2));
            if (key.size() >= 64 || !kiv_setting_known(key.c_str()))
                return kiv_error("unknown option: %s", a);
            settings.push_back(a);
            continue;
        }
        // Whatever is left, such as a second file or an option meant for the direct commands, is
        // refused below, not silently dropped.
        extra = true;
    }
    if (c.help || extra)
        return kiv_error(
            "automatic preparation accepts one dump file. Pass game arguments after --");
    if ((c.flags & KIV_RECOMP) && window_options(c.flags))
        return kiv_error("window and debugger options apply to game execution, not preparation");
    if ((c.flags & KIV_RECOMP) && c.dashdash)
        return kiv_error("game arguments require game execution");
    Resolved r;
    int rc = resolve(c, argv0, &r);
    if (rc >= 0)
        return rc;
    return play_dump(c.input, &r.paths, c.flags, c.backend, outdir, out, settings.size(),
                     settings.data(), c.game.size(), c.game.data());
}

bool is_container(const char *input)
{
    for (const char *e : {".xci", ".nsp", ".dxci", ".dnsp"})
        if (has_ext(input, e))
            return true;
    return false;
}

// A file beside a "%s_data" folder that is not a prepared game: an older layout.
int older_layout(const char *input)
{
    if (!kiv_is_file(input))
        return -1;
    // "Game.exe" and "Game" both lead to "Game_data". The length test leaves a path that is just
    // ".exe" whole.
    size_t n = strlen(input);
    if (n > 4 && strcasecmp(input + n - 4, ".exe") == 0)
        n -= 4;
    std::string data = std::string(input, n) + "_data";
    char *folder = nullptr, *name = nullptr;
    int prepared = prepared_game(input, &folder, &name);
    free(folder);
    free(name);
    if (!kiv_is_dir(data.c_str()) || prepared)
        return -1;
    return kiv_error("%s was laid out by an older version: move its files as "
                     "docs/DEPRECATIONS.md says, or run it as it is with --game=%s",
                     input, input);
}

std::string stamp_text(void)
{
    return own(kiv_game_stamp());
}

} // namespace

// Every -x command that gets this far ends with this message. A dump whose extraction folder
// already exists can still be played, because play_dump then skips the extraction stage.
int kiv_extract(int, char **)
{
    return kiv_error("This build accepts extracted ExeFS/RomFS only. Container extraction and "
                     "decryption are not included.");
}

// Answers 1 for a prepared game's folder or a file in it named after the folder, as in games/Foo
// or games/Foo/Foo.exe, provided Foo.exe and Foo_data both exist inside. On 1 the caller frees
// folder and name; on 0 both are null.
int prepared_game(const char *input, char **folder, char **name)
{
    *folder = *name = nullptr;
    if (!input || !*input)
        return 0;
    std::string path = input;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    std::string dir;
    if (kiv_is_dir(path.c_str())) {
        dir = path;
    } else if (kiv_is_file(path.c_str())) {
        dir = own(kiv_dirname(path.c_str()));
    } else {
        return 0;
    }
    // The path is made absolute before its last component is taken, so that "." or a relative path
    // still gives the folder's real name. The root directory has no name and is refused.
    std::string abs = own(kiv_absolute(dir.c_str()));
    if (abs.empty())
        return 0;
    while (abs.size() > 1 && abs.back() == '/')
        abs.pop_back();
    std::string n = last_component(abs.c_str());
    if (n.empty())
        return 0;
    if (dir != path) {
        // A file in the folder: its name without a final ".exe" must be the folder's name.
        std::string file = last_component(path.c_str());
        if (file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".exe") == 0)
            file.resize(file.size() - 4);
        if (file != n)
            return 0;
    }
    std::string base = join(abs, n);
    if (!kiv_is_file((base + ".exe").c_str()) || !kiv_is_dir((base + "_data").c_str()))
        return 0;
    *folder = kiv_strdup(abs.c_str());
    *name = kiv_strdup(n.c_str());
    return 1;
}

// Brings a dump or prepared game to a runnable state and starts it. Extraction, recompilation and
// the game are separate runs through kiv_run_stage, the first two using this same executable; a
// stage's nonzero status ends the sequence and is returned.
int play_dump(const char *input, const KivPaths *paths, int flags, const char *backend,
              const char *outdir, const char *out, size_t nsettings, const char *const *settings,
              size_t ngame, const char *const *game_args)
{
    std::string in = own(kiv_absolute(input));
    if (in.empty())
        return kiv_error("cannot resolve the folders of %s", input);
    bool nro = has_ext(in.c_str(), ".nro");
    // Each child gets the already resolved folders explicitly, so it works in the same places as
    // this process without choosing defaults again.
    std::vector<const char *> prefix = {paths->executable, "--repo", paths->repo, "--build-dir",
                                        paths->build};
    // Declared out here because the argument vectors below hold bare pointers into these strings,
    // which must stay unchanged until the stage has run.
    std::string output, source, game, base, name_arg;

    char *pfolder = nullptr, *pname = nullptr;
    if (prepared_game(in.c_str(), &pfolder, &pname)) {
        game = own(pfolder);
        std::string name = own(pname);
        if (outdir || out)
            return kiv_error("--outdir and --out name where a dump's game and extraction go, and "
                             "%s is a game",
                             game.c_str());
        output = own(kiv_dirname(game.c_str()));
        base = join(game, name);
        // A prepared game is recompiled from its own data: the kept main.nro if there is one, else
        // the whole _data folder. The original dump is not needed.
        source = base + "_data/exefs/main.nro";
        if (!kiv_is_file(source.c_str()))
            source = base + "_data";
        KivNpdm npdm;
        char error[1024] = "";
        if (kiv_load_npdm(source.c_str(), &npdm, error, sizeof error) != 0)
            kiv_npdm_defaults(&npdm);
        // The folder may be called something other than what the metadata yields. If the folder is
        // Foo2 and the derived name is Foo, Foo2 is passed along so that the result lands in the
        // existing folder.
        std::string derived = own(kiv_game_name(nullptr, &npdm, source.c_str()));
        if (derived != name)
            name_arg = name;
    } else {
        output = outdir ? own(kiv_absolute(outdir)) : join(paths->repo, "games");
        std::string extraction, work;
        if (out) {
            extraction = own(kiv_absolute(out));
            work = extraction.empty() ? std::string() : own(kiv_dirname(extraction.c_str()));
        } else {
            work = own(kiv_work_dir(paths->repo));
            extraction = work.empty() ? std::string() : join(work, own(kiv_dump_name(in.c_str())));
        }
        if (output.empty() || extraction.empty() || work.empty())
            return kiv_error("cannot resolve the folders of %s", input);
        // Extraction writes under this temporary name, and the folder gets its final name only on
        // success. That matters because an existing extraction folder is taken as complete and
        // never extracted again.
        std::string staging = extraction + ".extracting";
        if (nro && out)
            return kiv_error("--out names a dump's extraction, and an NRO has none");
        if (!kiv_is_file(in.c_str()))
            return kiv_error("Input dump is missing or is not a file: %s", in.c_str());
        if (!nro && !kiv_path_exists(extraction.c_str())) {
            // A staging folder left by an interrupted run is removed first, so its old files
            // cannot mix with the new ones.
            if (kiv_mkdirs(work.c_str()) != 0 ||
                (kiv_path_exists(staging.c_str()) && kiv_remove_tree(staging.c_str()) != 0)) {
                perror("TROQRecomp: preparing extraction directory");
                return 1;
            }
            std::vector<const char *> x = prefix;
            for (const char *a : {"-x", "--out", staging.c_str(), "--", in.c_str()})
                x.push_back(a);
            x.push_back(nullptr);
            int rc = kiv_run_stage(x.data(), nullptr, "Extraction");
            if (rc != 0)
                return rc;
            if (!kiv_is_dir(staging.c_str()))
                return kiv_error("Extraction finished without creating %s", staging.c_str());
            if (kiv_replace(staging.c_str(), extraction.c_str()) != 0) {
                perror("TROQRecomp: publishing extraction directory");
                return 1;
            }
        }
        source = nro ? in : extraction;
        KivNpdm npdm;
        char error[1024] = "";
        // Unlike for a prepared game, unreadable metadata is fatal here, since the name of the
        // game's folder is derived from it.
        if (kiv_load_npdm(source.c_str(), &npdm, error, sizeof error) != 0)
            return kiv_error("%s", error);
        std::string name = own(kiv_game_name(nullptr, &npdm, source.c_str()));
        game = join(output, name);
        base = join(game, name);
    }

    std::string module = base + "_code.dll", exe = base + ".exe";
    // An explicit -r, an NRO input or a chosen backend forces recompilation even if the game is up
    // to date.
    bool recompile = (flags & KIV_RECOMP) || nro || backend;
    if (!recompile) {
        size_t n = 0;
        char *marker = kiv_read_file((base + ".abi").c_str(), &n);
        // Without a forced run, the program, the module and the marker must all exist, and the
        // marker must equal the current stamp byte for byte. The null test comes before the string
        // is built from marker, and that order must stay.
        recompile = !kiv_is_file(exe.c_str()) || !kiv_is_file(module.c_str()) || !marker ||
                    std::string(marker, n) != stamp_text();
        free(marker);
    }
    if (recompile) {
        std::vector<const char *> r = prefix;
        r.push_back("-r");
        r.push_back("--outdir");
        r.push_back(output.c_str());
        if (backend) {
            r.push_back("--backend");
            r.push_back(backend);
        }
        // Putting the source after "--" keeps the child from seeing an input, so kiv_driver sends
        // it straight to recompile_command. As a plain argument, a prepared game's path could lead
        // the child back into this pipeline.
        r.push_back("--");
        r.push_back(source.c_str());
        if (!name_arg.empty())
            r.push_back(name_arg.c_str());
        r.push_back(nullptr);
        int rc = kiv_run_stage(r.data(), nullptr, "Recompilation");
        if (rc != 0)
            return rc;
        if (!kiv_is_file(exe.c_str()))
            return kiv_error("Recompilation finished without creating %s", exe.c_str());
        // With -r the work ends here. The flag also forces recompile, so this return is reached
        // whenever such a run succeeds.
        if (flags & KIV_RECOMP)
            return 0;
    }

    // The game's command line is rebuilt from the parsed flags and checked settings. The "--" is
    // added only when there are game arguments to follow it.
    std::vector<const char *> g = {exe.c_str()};
    if (flags & KIV_HEADLESS)
        g.push_back("-H");
    if (flags & KIV_FULLSCREEN)
        g.push_back("-f");
    if (flags & KIV_WINDOWED)
        g.push_back("--fullscreen=0");
    for (size_t i = 0; i < nsettings; i++)
        g.push_back(settings[i]);
    if (ngame) {
        g.push_back("--");
        for (size_t i = 0; i < ngame; i++)
            g.push_back(game_args[i]);
    }
    g.push_back(nullptr);
    return kiv_run_stage(g.data(), game.c_str(), "Game");
}

// Answers -1 when the command line is not for the driver, leaving the run to the caller; otherwise
// the exit status.
int kiv_driver(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    Cmd c;
    int rc = parse(argc, argv, &c);
    if (rc >= 0)
        return rc;
    bool x = c.flags & KIV_EXTRACT, r = c.flags & KIV_RECOMP;
    if (c.help && !x && !r) {
        driver_usage();
        return 0;
    }
    // Direct commands whose source follows "--" come through here, including the stages play_dump
    // starts. Naming folders with nothing to do is an error, not a game start.
    if (!c.input) {
        if (x || r)
            return recompile_command(c, argv[0], !r);
        if (c.repo || c.build_dir)
            return kiv_error("expected a dump, -x or -r");
        return -1;
    }
    if (x && !r) {
        if (window_options(c.flags))
            return kiv_error(
                "window and debugger options apply to game execution, not preparation");
        return recompile_command(c, argv[0], true);
    }
    // Checked before -r and before the pipeline, so files in the older layout are reported instead
    // of being treated as a dump.
    if ((rc = older_layout(c.input)) >= 0)
        return rc;
    // With -r, a container or a prepared game goes through the pipeline, which finds the right
    // folders and stops before playing. Extracted files go directly to the recompile command.
    if (r) {
        char *folder = nullptr, *name = nullptr;
        bool prepared = prepared_game(c.input, &folder, &name);
        free(folder);
        free(name);
        if (is_container(c.input) || (prepared && !x))
            return pipeline(c, argv[0]);
        return recompile_command(c, argv[0], false);
    }
    return pipeline(c, argv[0]);
}
