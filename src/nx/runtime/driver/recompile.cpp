// The recompile command (see recompile.h): argument parsing, game names, data staging,
// the settings seed, the code-module build, the runtime copy and the ABI marker.
//
// Order matters for what a failure leaves behind: the program is read before anything is
// written (a damaged input leaves no folder), an old ABI marker is deleted before the
// build, and the new one is written only after the module and the runtime copy are in
// place. Staged data and the settings file stay when a later step fails; they are valid on
// their own and a second run reuses them.
#include "nx/runtime/driver/recompile.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "common/utilities/build_info.h"
#include "common/utilities/log.h"
#include "common/utilities/titles.h"
#include "common/utilities/user_dirs.h"
#include "nx/loader/build.h"

namespace {

// A helper's new text as a std::string ("" for none); the text is freed.
std::string own(char *text)
{
    std::string s = text ? text : "";
    free(text);
    return s;
}

// Wrapping kiv_path_join in own frees its allocated text at once, so callers can nest joins and
// ignore ownership.
std::string join(const std::string &a, const std::string &b)
{
    return own(kiv_path_join(a.c_str(), b.c_str()));
}

// Both separators count, so "a\b/c.nro" gives "c.nro". The answer points into path and lives no
// longer than it. A path that ends in a separator gives an empty text, which kiv_game_title later
// turns into "Game".
const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

bool ends_with_nocase(const char *s, const char *tail)
{
    // The length test must come first: with a text shorter than the tail, s + n - m would point
    // before its start.
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcasecmp(s + n - m, tail) == 0;
}

void usage(void)
{
    const char *lines[] = {
        "Usage: TROQRecomp -r INPUT [NAME] [OPTIONS]\n  INPUT                  Game/ExeFS "
        "directory "
        "or .nro\n  -o, --name, --out NAME  Output name (default: the title ID, else the "
        "NPDM's or input name)\n  --outdir DIR           Where the game's folder goes "
        "(default: games/ in the data folder)",
        "  -O LEVEL               Optimisation: 0, 1, 2, 3, s or z (default: 2)\n  --jobs N      "
        "         Parallel compiles (default: CPU count)",
        "  --backend NAME         Code generator: llvm (LLVM-C, the default and the recommended "
        "one),\n                         gcc (libgccjit, optional: for DEC Alpha EV67 hosts; "
        "elsewhere use llvm)",
        nullptr, // the chunk line, formatted below
        "  --target auto|linux|win64  The host only: modules are built for the machine that "
        "builds them\n  --no-build             Stage data/INI only, generate no code",
        "  --interp-only          Generate fallback interpreter only\n  --runtime FILE         "
        "Deploy this runtime instead of building one\n  --keep-ir              Save the "
        "generated code (LLVM IR, libgccjit dumps) in <NAME>/<NAME>_build\n  -q, --quiet       "
        "     Suppress progress",
        "Each game is a folder of <outdir>, <NAME>/: its program <NAME>, <NAME>_code and "
        "<NAME>_data/.\nHints: <outdir>/<NAME>/<NAME>.hints (hex PCs, one per line).",
    };
    // puts adds the final newline to each entry, so the entries themselves end without one. The
    // null slot marks where the line with KIV_DEFAULT_CHUNK is printed, which keeps the help in
    // step with the constant.
    for (const char *line : lines) {
        if (line)
            puts(line);
        else
            printf("  --chunk N              Instructions per code unit, whole functions batched "
                   "(default: %d)\n",
                   (int)KIV_DEFAULT_CHUNK);
    }
}

// A decimal number within [lo, hi], nothing else in the text.
bool parse_number(const char *text, unsigned long long lo, unsigned long long hi,
                  unsigned long long *out)
{
    if (!*text)
        return false;
    unsigned long long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (unsigned)(*p - '0');
        // Testing after each digit keeps v at or below hi before the next multiplication, so with
        // the small limits used here it cannot overflow however long the text is. With hi 1024,
        // "1025" goes 1, 10, 102, 1025 and is refused at the last digit. Leading zeros are
        // accepted.
        if (v > hi)
            return false;
    }
    if (v < lo)
        return false;
    *out = v;
    return true;
}

// Values gathered by parse and read by run. The text pointers refer to argv or to literals and own
// nothing. A jobs value of 0 means that no count was given, and run then takes the CPU count.
struct Options {
    const char *input = nullptr;
    const char *name = nullptr;
    bool name_by_option = false;
    const char *outdir = nullptr;
    const char *runtime = nullptr;
    const char *target = "auto";
    char opt = '2';
    unsigned jobs = 0;
    size_t chunk = KIV_DEFAULT_CHUNK;
    int backend = KIV_BACKEND_LLVM;
    bool keep_ir = false, interp_only = false, no_build = false, quiet = false;
};

// Options that take a value. Each name here needs its own branch in parse, because the last branch
// there takes whatever remains as --backend.
const char *const k_valued[] = {"-o",       "--name",    "--out",    "--outname",
                                "--outdir", "--runtime", "--target", "-O",
                                "--jobs",   "--chunk",   "--backend"};

// Answers -1 to go on, else the exit status.
int parse(int argc, char **argv, Options *o)
{
    bool free_only = false;
    int nfree = 0;
    for (int i = 0; i < argc; i++) {
        const char *a = argv[i];
        if (!free_only && strcmp(a, "--") == 0) {
            free_only = true;
            continue;
        }
        if (!free_only && (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)) {
            usage();
            return 0;
        }
        // The first free argument is the input and the second the name. "-o X in NAME" is refused
        // because the option has already given the name, while "in NAME -o X" is accepted and X
        // replaces NAME. After "--", an argument that starts with a dash is free too.
        if (free_only || a[0] != '-') {
            if (nfree == 0)
                o->input = a;
            else if (nfree == 1 && !o->name_by_option)
                o->name = a;
            else
                return kiv_error("unexpected argument: %s", a);
            nfree++;
            continue;
        }
        if (strcmp(a, "--no-build") == 0) {
            o->no_build = true;
            continue;
        }
        if (strcmp(a, "--interp-only") == 0) {
            o->interp_only = true;
            continue;
        }
        if (strcmp(a, "--keep-ir") == 0 || strcmp(a, "--keep-c") == 0) {
            // Index 7 is the first letter after "--keep-", so it tells "--keep-c" from
            // "--keep-ir". Both set the same option.
            if (a[7] == 'c')
                fputs("TROQRecomp: --keep-c is deprecated: use --keep-ir (docs/DEPRECATIONS.md)\n",
                      stderr);
            o->keep_ir = true;
            continue;
        }
        if (strcmp(a, "--quiet") == 0 || strcmp(a, "-q") == 0) {
            o->quiet = true;
            continue;
        }
        // An option with a value: the next argument, after '=', or (for -O) attached.
        std::string name;
        const char *value = nullptr;
        // Three spellings lead to the same name and value: "-Os" splits into "-O" and "s",
        // "--jobs=4" splits at the first '=', and "--jobs 4" leaves value null here so that the
        // next argument is taken below.
        if (strncmp(a, "-O", 2) == 0 && a[2]) {
            name = "-O";
            value = a + 2;
        } else {
            const char *eq = strchr(a, '=');
            name = eq ? std::string(a, (size_t)(eq - a)) : std::string(a);
            if (name.size() >= 64)
                return kiv_error("unknown recompiler option: %s", a);
            if (eq)
                value = eq + 1;
        }
        bool known = false;
        for (const char *k : k_valued)
            known = known || name == k;
        if (!known)
            return kiv_error("unknown recompiler option: %s", a);
        if (!value) {
            if (i + 1 >= argc)
                return kiv_error("%s requires a value", name.c_str());
            // The next argument is taken whatever it looks like: in "--jobs -q" the value is "-q",
            // which parse_number then refuses. Advancing i keeps the loop from reading the value
            // again as an argument.
            value = argv[++i];
        }
        if (!*value)
            return kiv_error("%s requires a nonempty value", name.c_str());

        unsigned long long n;
        if (name == "-o" || name == "--name" || name == "--out" || name == "--outname") {
            o->name = value;
            o->name_by_option = true;
        } else if (name == "--outdir") {
            o->outdir = value;
        } else if (name == "--runtime") {
            o->runtime = value;
        } else if (name == "--target") {
            o->target = value;
        } else if (name == "-O") {
            if (strlen(value) != 1 || !strchr("0123sz", value[0]))
                return kiv_error("-O expects 0,1,2,3,s,z");
            o->opt = value[0];
        } else if (name == "--jobs") {
            if (!parse_number(value, 1, 1024, &n))
                return kiv_error("--jobs expects 1..1024");
            o->jobs = (unsigned)n;
        } else if (name == "--chunk") {
            if (!parse_number(value, 1, 0x7FFFFFFF, &n))
                return kiv_error("--chunk expects a positive instruction count");
            o->chunk = (size_t)n;
        } else { // --backend
            // This name is tested before kiv_backend_parse so that it gets its own explanation
            // instead of the general message.
            if (strcmp(value, "portable") == 0)
                return kiv_error(
                    "the portable backend was removed: --backend=llvm (the default) or gcc");
            if (kiv_backend_parse(value, &o->backend) != 0)
                return kiv_error("--backend expects llvm or gcc");
        }
    }
    if (!o->input) {
        usage();
        return 2;
    }
    if (strcmp(o->target, "linux") == 0)
        return kiv_error("--target: modules are built for this host only");
    if (strcmp(o->target, "win64") != 0 && strcmp(o->target, "auto") != 0)
        return kiv_error("--target expects auto, linux or win64");
    return -1;
}

// --- Data staging ----------------------------------------------------------------

// 0, or 1 after printing the specific reason (or nothing: the caller prints the generic
// line when *said is still false).
int copy_data(const KivProgram *p, const std::string &data, bool quiet, bool *said)
{
    std::string exefs = join(data, "exefs");
    // A link is refused before anything is written, since the copies would otherwise land wherever
    // it points. No reason is printed here, so the caller adds its generic line.
    if (kiv_is_link(exefs.c_str()) || kiv_mkdirs(exefs.c_str()) != 0)
        return 1;
    bool nro = p->exefs_path == nullptr;
    // An ExeFS input stages a file named "main" and an NRO input stages "main.nro", so each kind
    // looks for the other's file. An NRO run that finds exefs/main stops here, before the two
    // formats are mixed in one folder.
    if (kiv_path_exists(join(exefs, nro ? "main" : "main.nro").c_str())) {
        *said = true;
        return kiv_error("cached data has a different format; use another name or remove "
                         "%s/exefs and its RomFS cache",
                         data.c_str());
    }
    std::string romfs_bin = join(data, "romfs.bin");
    // Only the NRO branch writes romfs.bin; the ExeFS branch stages a romfs folder instead. A
    // romfs.bin found now therefore comes from another kind of input.
    if (!nro && kiv_path_exists(romfs_bin.c_str())) {
        *said = true;
        return kiv_error(
            "cached romfs.bin conflicts with NSO input; remove that cache before recompiling");
    }
    if (nro) {
        if (kiv_copy_file(p->entry_path, join(exefs, "main.nro").c_str()) != 0)
            return 1;
        // An NRO without a RomFS must also remove a romfs.bin left by an earlier run, or the old
        // data would pass for part of this input.
        if (p->romfs_data && p->romfs_size) {
            if (kiv_write_file(romfs_bin.c_str(), p->romfs_data, (size_t)p->romfs_size) != 0)
                return 1;
        } else if (kiv_path_exists(romfs_bin.c_str()) && kiv_remove_tree(romfs_bin.c_str()) != 0) {
            return 1;
        }
    } else {
        char **names = nullptr;
        size_t count = 0;
        if (kiv_list_dir(p->exefs_path, &names, &count) != 0)
            return 1;
        int rc = 0;
        // Only plain files directly in the ExeFS folder are copied; subfolders are passed over. A
        // link on either side sets rc to 1, and the loop stops at the first failure so that the
        // name list is still freed below.
        for (size_t i = 0; i < count && rc == 0; i++) {
            std::string from = join(p->exefs_path, names[i]), to = join(exefs, names[i]);
            if (kiv_is_link(from.c_str()) || kiv_is_link(to.c_str()))
                rc = 1;
            else if (kiv_is_file(from.c_str()))
                rc = kiv_copy_file(from.c_str(), to.c_str());
        }
        kiv_free_strings(names, count);
        if (rc != 0)
            return 1;
        std::string romfs = join(data, "romfs");
        // A romfs folder that is already there is reused as it stands, without comparing it with
        // the input. To stage changed game data, the old folder has to be removed first.
        if (p->romfs_path && !kiv_is_dir(romfs.c_str())) {
            if (!quiet)
                puts("Copying RomFS...");
            // The tree is copied under a temporary name and renamed when complete, so an
            // interrupted copy never leaves a partial folder named romfs that the test above would
            // accept. A leftover ".copying" folder is deleted before starting again.
            std::string copying = romfs + ".copying";
            if (kiv_path_exists(copying.c_str()) && kiv_remove_tree(copying.c_str()) != 0)
                return 1;
            if (kiv_copy_tree(p->romfs_path, copying.c_str()) != 0 ||
                kiv_replace(copying.c_str(), romfs.c_str()) != 0) {
                *said = true; // kiv_copy_tree reports its own refusals
                kiv_remove_tree(copying.c_str());
                return kiv_error("cannot stage game data in %s", data.c_str());
            }
        }
    }
    std::string npdm = join(exefs, "main.npdm");
    // When this input has no NPDM, one staged by an earlier run is removed so that it does not
    // describe the wrong program.
    if (!p->npdm_data && kiv_path_exists(npdm.c_str()) && kiv_remove_tree(npdm.c_str()) != 0)
        return 1;
    return 0;
}

// Hard links (or copies) of the runtime's DLLs beside the game's executable.
int copy_dlls(const std::string &runtime, const std::string &game)
{
    std::string folder = own(kiv_dirname(runtime.c_str()));
    char **names = nullptr;
    size_t count = 0;
    if (kiv_list_dir(folder.c_str(), &names, &count) != 0)
        return 1;
    int rc = 0;
    for (size_t i = 0; i < count && rc == 0; i++) {
        // Names ending in "_code.dll" are skipped because run gives that ending to the compiled
        // game modules, so such a file beside the runtime belongs to a game and not to the
        // runtime.
        if (!ends_with_nocase(names[i], ".dll") || ends_with_nocase(names[i], "_code.dll"))
            continue;
        std::string from = join(folder, names[i]), to = join(game, names[i]);
        if (!kiv_is_file(from.c_str()))
            continue;
        // The link is tried only when the target name is free. If it cannot be made, as across two
        // file systems, control falls through to a plain copy.
        if (!kiv_path_exists(to.c_str()) && kiv_link_file(from.c_str(), to.c_str()) == 0)
            continue;
        rc = kiv_copy_file(from.c_str(), to.c_str());
    }
    kiv_free_strings(names, count);
    return rc;
}

// The running program, or the AppImage file it was started from.
std::string running_runtime(const KivPaths *paths)
{
    // Both variables can be inherited from another AppImage that started this process. APPIMAGE is
    // believed only when our executable lies inside APPDIR; otherwise the executable itself is the
    // answer, or an empty text when it is unknown, which run reports.
    const char *image = getenv("APPIMAGE"), *appdir = getenv("APPDIR");
    if (image && *image && appdir && *appdir && paths->executable &&
        kiv_path_within(paths->executable, appdir))
        return image;
    return paths->executable ? paths->executable : "";
}

int run(const Options &o, const KivPaths *paths, KivProgram *program)
{
    char error[1024] = "";
    if (kiv_load_program(o.input, program, error, sizeof error) != 0)
        return kiv_error("%s", error);
    // A 32-bit program can only be staged: it gets past this block with --no-build and the LLVM
    // backend. The GCC backend is refused even when nothing would be built.
    if (!program->npdm.is64) {
        if (o.backend == KIV_BACKEND_GCC)
            return kiv_error(
                "AArch32 programs are recompiled by the LLVM backend only (--backend=llvm)");
        if (!o.no_build)
            return kiv_error("%s is a 32-bit (AArch32) program, and this build has no AArch32 "
                             "code-module builder yet",
                             o.input);
    }
    // Two names are kept apart: shown is for messages, the seed's heading and the module title,
    // while name forms the folder and file names. A game with a NACP title and a title ID is
    // announced by its title but stored under its ID.
    std::string shown = own(kiv_game_shown(o.name, program));
    std::string name = own(kiv_game_name(o.name, &program->npdm, program->entry_path));

    std::string outdir = o.outdir ? own(kiv_absolute(o.outdir))
                                  : (paths->repo ? join(paths->repo, "games") : std::string());
    if (outdir.empty())
        return kiv_error("cannot resolve output directory");
    // An output folder inside the input would make the staging copy read what it is writing.
    if ((program->exefs_path && kiv_path_within(outdir.c_str(), program->exefs_path)) ||
        (program->romfs_path && kiv_path_within(outdir.c_str(), program->romfs_path)))
        return kiv_error("output directory must be outside the input ExeFS/RomFS");
    if (kiv_mkdirs(outdir.c_str()) != 0)
        return kiv_error("cannot create output directory");

    std::string game = join(outdir, name);
    if (kiv_is_link(game.c_str()) || (kiv_path_exists(game.c_str()) && !kiv_is_dir(game.c_str())))
        return kiv_error("%s is a file where this game's folder goes: a game an older version "
                         "made there, named %s; move its files as docs/DEPRECATIONS.md says",
                         game.c_str(), name.c_str());
    if (kiv_mkdirs(game.c_str()) != 0)
        return kiv_error("cannot create the game's folder %s", game.c_str());
    // Everything belonging to the game is this path plus a suffix: for the name "Abc", base ends
    // in "Abc/Abc", giving "Abc.abi", "Abc_data", "Abc_code.dll" and "Abc.exe".
    std::string base = join(game, name);
    std::string marker = base + ".abi";
    // With --no-build the marker stays, since that run replaces neither the module nor the runtime
    // copy that the marker vouches for.
    if (!o.no_build && kiv_path_exists(marker.c_str()) && remove(marker.c_str()) != 0)
        return 1;
    std::string data = base + "_data";
    if (kiv_is_link(data.c_str()))
        return kiv_error("invalid output directory");

    size_t nhints = 0;
    uint64_t *hints = read_hints(base.c_str(), program->npdm.is64, &nhints);
    // Frees the hints on every return below. The code generator's options borrow the same array,
    // so this owner has to outlive the build call.
    struct Hints {
        uint64_t *p;
        ~Hints() { free(p); }
    } hints_owner{hints};

    if (!o.quiet)
        printf("Recompiling %s (%lu modules)\n", shown.c_str(),
               (unsigned long)program->module_count);
    bool said = false;
    // said tells whether copy_data has already printed a specific reason. Without it a failure
    // would print either two lines or none.
    if (copy_data(program, data, o.quiet, &said) != 0)
        return said ? 1 : kiv_error("cannot stage game data in %s", data.c_str());
    if (program->nacp &&
        kiv_write_file(join(data, "control.nacp").c_str(), program->nacp, program->nacp_size) != 0)
        return kiv_error("cannot write the game's control.nacp in %s", data.c_str());

    // The settings file lives in the user configuration folder that the game folder maps to.
    std::string conf = own(kiv_user_path(game.c_str(), 1));
    std::string ini_name = name + ".ini";
    // When the configuration folder is the game folder itself, an INI found there is the current
    // one, so the notice about an old file applies only if the two differ.
    if (conf != game) {
        if (kiv_mkdirs(conf.c_str()) != 0)
            return kiv_error("cannot create the settings folder for %s", name.c_str());
        std::string old = join(game, ini_name);
        if (kiv_path_exists(old.c_str()))
            fprintf(stderr,
                    "TROQRecomp: %s was left by an older version: this one keeps it in %s\n",
                    old.c_str(), conf.c_str());
    }
    std::string ini = join(conf, ini_name);
    // An existing settings file is never rewritten, so the user's changes survive a second
    // recompile.
    if (!kiv_path_exists(ini.c_str())) {
        std::string seed = "; TROQRecomp settings for " + shown +
                           "\n; Full option help is written on first run.\n[Display]\nlanguage=1\n";
        if (kiv_write_file(ini.c_str(), seed.data(), seed.size()) != 0)
            return kiv_error("cannot write %s", ini.c_str());
    }
    if (o.no_build)
        return 0;

    std::string module = base + "_code.dll";
    std::string keep;
    if (o.keep_ir) {
        keep = base + "_build";
        if (kiv_is_link(keep.c_str()) || kiv_mkdirs(keep.c_str()) != 0)
            return kiv_error("cannot save the generated code in %s", keep.c_str());
    }
    // Both option blocks start zeroed and hold only borrowed pointers: shown, module, keep, units
    // and the hints must stay alive and unchanged until the build returns.
    KivCodegenOptions cg{};
    cg.title = shown.c_str();
    cg.chunk_instrs = o.chunk;
    cg.interp_only = o.interp_only;
    cg.quiet = o.quiet;
    cg.hints = hints;
    cg.hint_count = nhints;
    cg.abi = kiv_module_abi();
    KivLlvmBuild lb{};
    lb.output = module.c_str();
    lb.opt = o.opt;
    int cpus = kiv_cpu_count();
    // The CPU count is capped at 1024, the same upper bound that --jobs accepts.
    lb.jobs = o.jobs ? o.jobs : (unsigned)(cpus > 1024 ? 1024 : cpus);
    lb.quiet = o.quiet;
    lb.keep_ir = o.keep_ir ? keep.c_str() : nullptr;
    // Compiled units wait in the game's cache folder until the module is in place, so that
    // a recompile run again after an interruption takes up where it stopped.
    std::string units = join(own(kiv_user_path(game.c_str(), 3)), name + "_units");
    lb.cache = units.c_str();
    int built = o.backend == KIV_BACKEND_GCC ? kiv_build_module_gccjit(program, &cg, &lb)
                                             : kiv_build_module_llvm(program, &cg, &lb);
    if (built != 0)
        return 1;

    std::string runtime = o.runtime ? own(kiv_absolute(o.runtime)) : running_runtime(paths);
    if (runtime.empty() || !kiv_is_file(runtime.c_str()))
        return kiv_error("runtime unavailable; specify --runtime FILE");
    if (copy_dlls(runtime, game) != 0)
        return kiv_error("cannot copy the runtime's DLLs to %s", game.c_str());
    std::string exe = base + ".exe", tmp = exe + ".tmp";
    // The copy is made and marked executable under a temporary name and then moved over the old
    // program, so a failed copy leaves an earlier executable untouched.
    if (kiv_copy_file(runtime.c_str(), tmp.c_str()) != 0 || kiv_make_executable(tmp.c_str()) != 0 ||
        kiv_replace(tmp.c_str(), exe.c_str()) != 0) {
        if (kiv_path_exists(tmp.c_str()))
            remove(tmp.c_str());
        return kiv_error("cannot deploy runtime to %s", exe.c_str());
    }
    std::string stamp = own(kiv_game_stamp());
    if (kiv_write_file(marker.c_str(), stamp.data(), stamp.size()) != 0)
        return kiv_error("cannot record the compiled game's ABI");
    if (!o.quiet)
        printf("Built %s\n", exe.c_str());
    return 0;
}

} // namespace

int kiv_recompile(int argc, char **argv, const KivPaths *paths)
{
    Options o;
    int rc = parse(argc, argv, &o);
    if (rc >= 0)
        return rc;
    // The program is owned here and freed once after run, which is why run can return from any
    // step without releasing it. Zeroing it first gives kiv_free_program a defined state even when
    // loading fails early.
    KivProgram program{};
    rc = run(o, paths, &program);
    kiv_free_program(&program);
    return rc;
}

// Holds the ABI number and the commit on separate lines, so a change in either gives a different
// stamp and folders prepared with the old one no longer match.
char *kiv_game_stamp(void)
{
    char *commit = kiv_build_commit();
    char *stamp = kiv_format("%u\n%s\n", kiv_module_abi(), commit);
    free(commit);
    return stamp;
}

uint32_t kiv_game_abi(void)
{
    return kiv_module_abi();
}

// Each line holds one hexadecimal address, with or without "0x" and surrounding white space. A
// line that does not fit is skipped without a message, so one bad entry does not cost the rest.
// Duplicates are kept.
uint64_t *read_hints(const char *base, int is64, size_t *count)
{
    *count = 0;
    char *path = kiv_format("%s.hints", base);
    FILE *f = kiv_fopen(path, "rb");
    free(path);
    if (!f)
        return nullptr;
    uint64_t *list = nullptr;
    size_t n = 0, cap = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        const char *p = line;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')
            p++;
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            p += 2;
        uint64_t v = 0;
        int digits = 0;
        while (isxdigit((unsigned char)*p)) {
            int d = isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10);
            v = v << 4 | (uint64_t)d;
            digits++;
            p++;
        }
        while (*p && isspace((unsigned char)*p))
            p++;
        // Rejects blank lines, numbers too long for 64 bits and lines with other text after the
        // number, such as "1000 start". The shift above may have dropped high digits of an
        // overlong number, but its value is discarded here.
        if (digits == 0 || digits > 16 || *p)
            continue;
        // A 64-bit address must be a multiple of 4. A 32-bit one must fit in 32 bits, and its low
        // two bits may be 0, 1 or 3, because an odd address marks Thumb code; 0x1002 is refused in
        // both modes.
        if (is64 ? (v & 3) != 0 : (v >> 32) != 0 || (v & 3) == 2)
            continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 64;
            list = (uint64_t *)kiv_realloc(list, cap * sizeof *list);
        }
        list[n++] = v;
    }
    fclose(f);
    *count = n;
    return list;
}

// Picks the first usable source: the given name, the NPDM's name unless it is the generic
// "Application", then the last part of the input path. The result is filtered for use as a file
// name and is never empty.
char *kiv_game_title(const char *name, const KivNpdm *npdm, const char *input)
{
    const char *source = nullptr;
    bool from_path = false;
    if (name && *name)
        source = name;
    else if (npdm && npdm->name[0] && strcmp(npdm->name, "Application") != 0)
        source = npdm->name;
    else {
        source = input ? last_component(input) : "";
        from_path = true;
    }
    std::string t;
    // Bytes from 0x80 up are kept so that UTF-8 letters stay whole. Separators and other
    // punctuation are dropped: "Foo: Bar/2" becomes "Foo Bar2". Dots survive only in a name taken
    // from the path, where the extension is still to be found.
    for (const char *c = source; *c; c++) {
        unsigned char ch = (unsigned char)*c;
        if (ch >= 0x80 || isalnum(ch) || ch == ' ' || ch == '-' || ch == '_' ||
            (from_path && ch == '.'))
            t += (char)ch;
    }
    if (from_path) {
        // Only the last extension goes: "my.game.nro" becomes "my.game". A given name or an NPDM
        // name has lost its dots already and skips this step.
        size_t dot = t.rfind('.');
        if (dot != std::string::npos)
            t.erase(dot);
    }
    // Windows does not keep trailing dots and spaces in file names, so a folder created with them
    // would not match its own name later.
    while (!t.empty() && (t.back() == '.' || t.back() == ' '))
        t.pop_back();
    return kiv_strdup(t.empty() ? "Game" : t.c_str());
}

char *kiv_game_shown(const char *name, const KivProgram *program)
{
    // A name given by the user wins over the NACP title. That title is returned without the filter
    // of kiv_game_title, so this text is for display and not for building paths.
    if (!(name && *name) && program->nacp) {
        char title[512];
        if (kiv_nacp_name(program->nacp, program->nacp_size, title, sizeof title))
            return kiv_strdup(title);
    }
    return kiv_game_title(name, &program->npdm, program->entry_path);
}

char *kiv_game_name(const char *name, const KivNpdm *npdm, const char *input)
{
    // The title ID is used only when no name was given and the ID is neither zero nor the default,
    // as games sharing such a value would end up in the same folder. The buffer holds 16
    // characters and the terminator.
    if (!(name && *name) && npdm && npdm->title_id != 0 && npdm->title_id != KIV_DEFAULT_TITLE) {
        char id[17];
        kiv_title_text(npdm->title_id, id);
        return kiv_strdup(id);
    }
    return kiv_game_title(name, npdm, input);
}
