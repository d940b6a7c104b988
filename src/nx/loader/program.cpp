// The program reader: finds a program's executables (an ExeFS folder, or one NRO file),
// reads each into a module image with its dynamic facts, takes the NPDM, the NACP and
// the RomFS location, and places the modules at their guest addresses.
//
// Allocation failures are reported ("loader: out of memory") rather than ending the
// process: the recompiler may meet huge or hostile inputs and must say what went wrong.
// A failed load frees everything it gathered and leaves its record zeroed.
#include "nx/loader/program.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>

#include "common/filesystem/files.h"
#include "nx/loader/bytes.h"
#include "nx/loader/dynamic.h"

namespace {

// The executables of an ExeFS, in the order they are loaded and placed.
constexpr const char *k_load_order[KIV_MAX_MODULES] = {
    "rtld",    "main",    "subsdk0", "subsdk1", "subsdk2", "subsdk3", "subsdk4",
    "subsdk5", "subsdk6", "subsdk7", "subsdk8", "subsdk9", "sdk"};

// Tried in this order by find_exefs. The empty name stands for the entry folder itself, so a
// folder that holds both "exefs/main" and "main" is read from "exefs".
constexpr const char *k_exefs_names[] = {"exefs", "ExeFS", ""};

enum Kind { K_NONE = 0, K_FILE = 1, K_DIR = 2, K_OTHER = 3 };

// A plain pair with no destructor: whoever holds it frees data or hands it to the program record.
// Null data means that no file was read, while an empty file gives a non-null block and size 0.
struct Buf {
    uint8_t *data = nullptr;
    uint64_t size = 0;
};

} // namespace

// What a path is; -1 only when the question itself fails (not for a missing path).
static int query(const char *path, Kind *kind)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder. When the input is a plain file
        // "game.bin", find_exefs asks for "game.bin/exefs/main", which counts as not there, so the
        // search goes on to the next name.
        if (errno == ENOENT || errno == ENOTDIR) {
            *kind = K_NONE;
            return 0;
        }
        // *kind is left unset on this path, so callers look at the result before they read it.
        return -1;
    }
    *kind = S_ISREG(st.st_mode) ? K_FILE : S_ISDIR(st.st_mode) ? K_DIR : K_OTHER;
    return 0;
}

// Takes the size by seeking to the end, then reads the file in one piece. *out is written only on
// success, and the block then belongs to the caller.
static int read_whole(const char *path, Buf *out, char *error, size_t error_size)
{
    FILE *f = kiv_fopen(path, "rb");
    if (!f)
        return kiv_fail(error, error_size, "loader: cannot open input file");
    off_t size = -1;
    if (fseeko(f, 0, SEEK_END) != 0 || (size = ftello(f)) < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return kiv_fail(error, error_size, "loader: input file size is unsupported");
    }
    // An empty file still asks for one byte, because malloc(0) may answer null and would look like
    // a failed allocation.
    uint8_t *data = (uint8_t *)malloc(size ? (size_t)size : 1);
    if (!data) {
        fclose(f);
        return kiv_fail(error, error_size, "loader: out of memory reading file");
    }
    size_t got = size ? fread(data, 1, (size_t)size, f) : 0;
    // fclose stands first in the condition so that the file is closed even when the read came up
    // short. A count below the size, as when the file shrinks after the seek, is a failure.
    if (fclose(f) != 0 || got != (size_t)size) {
        free(data);
        return kiv_fail(error, error_size, "loader: failed reading input file");
    }
    out->data = data;
    out->size = (uint64_t)size;
    return 0;
}

// Gives a malloc'd path, or null when out of memory. A separator is added only after a non-empty
// first part that lacks one: "g" and "main" give "g/main", "/" and "exefs" give "/exefs".
static char *join(const char *a, const char *b)
{
    size_t na = strlen(a), nb = strlen(b);
    bool sep = na && a[na - 1] != '/' && a[na - 1] != '\\';
    char *r = (char *)malloc(na + sep + nb + 1);
    if (!r)
        return nullptr;
    memcpy(r, a, na);
    if (sep)
        r[na] = '/';
    memcpy(r + na + sep, b, nb + 1);
    return r;
}

// Everything before the last separator with trailing separators dropped, keeping a lone
// "/" and a drive root "C:/"; "." when there is no separator.
static char *parent_of(const char *path)
{
    const char *last = nullptr;
    for (const char *c = path; *c; c++)
        if (kiv_is_sep(*c))
            last = c;
    if (!last)
        return strdup(".");
    // n counts the characters before the last separator: "/games/a.nro" has it at index 6 and
    // gives "/games".
    size_t n = (size_t)(last - path);
    while (n > 0 && kiv_is_sep(path[n - 1]))
        n--;
    // "/a.nro" arrives with n 0 and keeps one character, "/". "C:/a.nro" arrives with n 2 and
    // keeps three, "C:/", since "C:" alone would mean the current folder of that drive.
    if (n == 0)
        n = 1; // the root itself
    else if (n == 2 && path[1] == ':')
        n = 3;
    char *r = (char *)malloc(n + 1);
    if (!r)
        return nullptr;
    memcpy(r, path, n);
    r[n] = 0;
    return r;
}

// The result points into path, so it must not be freed or outlive it. A path that ends in a
// separator gives an empty string.
static const char *last_component(const char *path)
{
    const char *name = path;
    for (const char *c = path; *c; c++)
        if (kiv_is_sep(*c))
            name = c + 1;
    return name;
}

// Looks at the last component alone, so a dot in a folder name, as in "a.nro/main", does not
// count. Letter case is ignored.
static bool has_nro_extension(const char *path)
{
    const char *name = last_component(path);
    const char *dot = strrchr(name, '.');
    return dot && strcasecmp(dot, ".nro") == 0;
}

// The input as an absolute path with '/' separators and no trailing separator (a root
// keeps its own); null when it cannot be resolved.
static char *normalise_entry(const char *entry)
{
    char *abs = kiv_absolute(entry);
    if (!abs)
        return nullptr;
    for (char *c = abs; *c; c++)
        if (*c == '\\')
            *c = '/';
    size_t n = strlen(abs);
    // The length of the root that the loop below may not cut: 1 for "/", 3 for "C:/", otherwise 0.
    // So "/games//" shrinks to "/games" while "/" stays as it is.
    size_t keep = abs[0] == '/' ? 1 : (n >= 3 && abs[1] == ':' && abs[2] == '/') ? 3 : 0;
    while (n > keep && abs[n - 1] == '/')
        abs[--n] = 0;
    return abs;
}

// Frees what the module owns and zeroes the record, so a second call, or a call on a slot that was
// never filled, does nothing. The NRO asset pointers lead into image and become invalid with it.
void kiv_free_module(KivModuleImage *m)
{
    if (!m)
        return;
    free(m->name);
    free(m->path);
    free(m->image);
    free(m->functions);
    free(m->relptrs);
    free(m->fde);
    free(m->eh_error);
    for (size_t i = 0; i < m->symbol_count; i++)
        free(m->symbols[i].name);
    free(m->symbols);
    for (size_t i = 0; i < m->import_count; i++)
        free(m->imports[i]);
    free(m->imports);
    memset(m, 0, sizeof *m);
}

// Goes through the full set of slots and not just module_count of them; unused slots are zeroed
// and cost nothing. romfs_data is not freed because it points into the first module's image. The
// record must be zeroed or filled by a load, never uninitialised.
void kiv_free_program(KivProgram *program)
{
    if (!program)
        return;
    if (program->modules)
        for (size_t i = 0; i < KIV_MAX_MODULES; i++)
            kiv_free_module(&program->modules[i]);
    free(program->modules);
    free(program->npdm_data);
    free(program->nacp);
    free(program->entry_path);
    free(program->exefs_path);
    free(program->root_path);
    free(program->romfs_path);
    memset(program, 0, sizeof *program);
}

// A null text means that the call that failed has already written its own message, which must not
// be replaced.
static int module_fail(KivModuleImage *m, char *error, size_t error_size, const char *text)
{
    kiv_free_module(m);
    return text ? kiv_fail(error, error_size, text) : -1;
}

// The last step of both formats: names the module and parses its image; the module is
// freed when either fails.
static int finish_module(KivModuleImage *m, const char *name, const char *path, int is32,
                         char *error, size_t error_size)
{
    // Both copies are stored in the module before the check, so that module_fail frees the one
    // that succeeded when the other did not.
    m->name = strdup(name);
    m->path = strdup(path);
    if (!m->name || !m->path)
        return module_fail(m, error, error_size, "loader: out of memory");
    // The parser works on the module through p.m, so the image, its sizes and the segment offsets
    // must be filled in before finish_module is called.
    Parser p{};
    p.m = m;
    p.error = error;
    p.error_size = error_size;
    p.is32 = is32;
    if (parse_module(&p))
        return module_fail(m, error, error_size, nullptr);
    return 0;
}

static int load_nso(const char *path, const char *name, KivModuleImage *m, int is32, char *error,
                    size_t error_size)
{
    if (!m)
        return kiv_fail(error, error_size, "NSO: missing output");
    // Old contents are overwritten, not freed: a module that still owns memory must go through
    // kiv_free_module before it is loaded again.
    memset(m, 0, sizeof *m);
    if (!path)
        return kiv_fail(error, error_size, "NSO: missing path");
    Buf file;
    if (read_whole(path, &file, error, error_size))
        return -1;
    KivNsoHeader h;
    uint64_t image_size = 0, module_size = 0;
    uint8_t *image = nullptr;
    int rc = kiv_read_nso_header(file.data, file.size, &h, error, error_size);
    if (rc == 0)
        rc = kiv_build_nso_image(file.data, file.size, &h, &image, &image_size, &module_size, error,
                                 error_size);
    // The segments now lie in an image block of their own, so the file's bytes are no longer
    // needed. Freeing them before rc is tested covers success and failure alike.
    free(file.data);
    if (rc)
        return -1;
    // The module owns nothing until this point, which is why the returns above leave it as zeroed
    // by memset. From here on finish_module frees the image on failure.
    m->image = image;
    m->image_size = image_size;
    m->size = module_size;
    m->text_off = h.seg[KIV_SEG_TEXT].mem_off;
    m->text_size = h.seg[KIV_SEG_TEXT].size;
    m->ro_off = h.seg[KIV_SEG_RO].mem_off;
    m->ro_size = h.seg[KIV_SEG_RO].size;
    m->data_off = h.seg[KIV_SEG_DATA].mem_off;
    m->data_size = h.seg[KIV_SEG_DATA].size;
    m->bss = h.bss;
    memcpy(m->build_id, h.build_id, 32);
    return finish_module(m, name ? name : last_component(path), path, is32, error, error_size);
}

int kiv_load_nso(const char *path, const char *name, KivModuleImage *module, char *error,
                 size_t error_size)
{
    return load_nso(path, name, module, 0, error, error_size);
}

int kiv_load_nso32(const char *path, const char *name, KivModuleImage *module, char *error,
                   size_t error_size)
{
    return load_nso(path, name, module, 1, error, error_size);
}

int kiv_load_nro(const char *path, KivModuleImage *m, char *error, size_t error_size)
{
    if (!m)
        return kiv_fail(error, error_size, "NRO: missing output");
    memset(m, 0, sizeof *m);
    if (!path)
        return kiv_fail(error, error_size, "NRO: missing path");
    Buf file;
    if (read_whole(path, &file, error, error_size))
        return -1;
    // The image is the file's own buffer, so the asset views below stay valid with it.
    m->image = file.data;
    // The module owns the file buffer from here on, so each failure below goes through module_fail
    // and not a bare return.
    KivNroHeader h;
    if (kiv_read_nro_header(file.data, file.size, &h, error, error_size))
        return module_fail(m, error, error_size, nullptr);
    // Smaller than the buffer when an asset section follows the image; the asset bytes are reached
    // through the views set below.
    m->image_size = h.image_size;
    m->text_off = h.text_off;
    m->text_size = h.text_size;
    m->ro_off = h.ro_off;
    m->ro_size = h.ro_size;
    m->data_off = h.data_off;
    m->data_size = h.data_size;
    m->bss = h.bss;
    memcpy(m->build_id, h.build_id, 32);
    m->is_nro = 1;
    // An NRO needs no decoding, so the layout check runs on the header's values directly and
    // writes the page-rounded guest size into the module.
    KivLayout l{h.text_off, h.text_size, h.ro_off, h.ro_size, h.data_off, h.data_size, h.bss};
    if (kiv_image_layout(&l, h.image_size, &m->size, error, error_size))
        return module_fail(m, error, error_size, nullptr);
    KivNroAssets a;
    if (kiv_read_nro_assets(file.data, file.size, h.image_size, &a, error, error_size))
        return module_fail(m, error, error_size, nullptr);
    // Asset offsets count from the start of the file, as the buffer does, so they are added to
    // file.data with no correction for the image size. A part of size 0 keeps its null pointer
    // from the memset.
    if (a.present) {
        m->nro_asset = file.data + a.offset;
        m->nro_asset_size = a.size;
        if (a.nacp_size) {
            m->nacp_data = file.data + a.nacp_off;
            m->nacp_size = a.nacp_size;
        }
        if (a.romfs_size) {
            m->romfs_data = file.data + a.romfs_off;
            m->romfs_size = a.romfs_size;
        }
    }
    return finish_module(m, "main", path, 0, error, error_size);
}

// The ExeFS folder below entry: the first candidate that holds a file "main".
static int find_exefs(const char *entry, char **exefs, char *error, size_t error_size)
{
    *exefs = nullptr;
    for (const char *cand : k_exefs_names) {
        // The empty name copies entry instead of joining, which would add a trailing separator and
        // make last_component answer an empty string later.
        char *dir = cand[0] ? join(entry, cand) : strdup(entry);
        // A failed dir also leaves main_path null, so one check covers both allocations; free
        // accepts the null dir.
        char *main_path = dir ? join(dir, "main") : nullptr;
        if (!main_path) {
            free(dir);
            return kiv_fail(error, error_size, "loader: out of memory");
        }
        Kind k;
        int rc = query(main_path, &k);
        free(main_path);
        // A failed query ends the search at once instead of trying the next name, so an unreadable
        // "exefs" is reported and not passed over for another folder.
        if (rc) {
            free(dir);
            return kiv_fail(error, error_size, "loader: cannot query ExeFS directory");
        }
        // A folder called "main" does not count. On a match dir passes to the caller, who frees
        // it.
        if (k == K_FILE) {
            *exefs = dir;
            return 0;
        }
        free(dir);
    }
    return kiv_fail(error, error_size, "loader: cannot find exefs/main");
}

// Reads dir/name whole when it is a file; *data stays null when it is not there.
static int read_optional(const char *dir, const char *name, const char *query_text, Buf *out,
                         char *error, size_t error_size)
{
    *out = Buf{};
    char *path = join(dir, name);
    if (!path)
        return kiv_fail(error, error_size, "loader: out of memory");
    Kind k;
    int rc = query(path, &k);
    // -2 marks a failed read, whose message read_whole has already written; -1 stays for a failed
    // query, which still needs query_text. Callers see -1 for both.
    if (rc == 0 && k == K_FILE)
        rc = read_whole(path, out, error, error_size) ? -2 : 0;
    free(path);
    if (rc == -1)
        return kiv_fail(error, error_size, query_text);
    return rc ? -1 : 0;
}

static int place_modules(KivProgram *program, char *error, size_t error_size)
{
    if (!program->module_count)
        return 0;
    // The program's width picks both the first address and the upper end that no module may pass.
    uint64_t addr = program->npdm.is64 ? 0x8000000 : 0x200000;
    uint64_t limit = program->npdm.is64 ? 0x1FFFFFF000ull : 0x3FFFF000;
    for (size_t i = 0; i < program->module_count; i++) {
        KivModuleImage *m = &program->modules[i];
        // The first test keeps limit - addr from wrapping below zero in unsigned arithmetic. A
        // 64-bit program whose first module has size 0x5000 puts it at 0x8000000 and the next at
        // 0x8006000.
        if (addr > limit || m->size > limit - addr)
            return kiv_fail(error, error_size, "loader: modules exceed guest address space");
        m->base = addr;
        // One unmapped page between modules.
        addr += m->size + 0x1000;
    }
    return 0;
}

// Stores each thing it gathers in the record at once and returns on failure without cleaning up;
// kiv_load_program then frees the record. It relies on that caller having zeroed it first.
static int load_program(const char *entry, KivProgram *program, char *error, size_t error_size)
{
    if (!entry || !entry[0])
        return kiv_fail(error, error_size, "loader: missing input path");
    program->entry_path = normalise_entry(entry);
    if (!program->entry_path)
        return kiv_fail(error, error_size, "loader: cannot resolve input path");
    // Zeroed slots let kiv_free_program run after a failure at any later step, whatever number of
    // modules was loaded by then.
    program->modules = (KivModuleImage *)calloc(KIV_MAX_MODULES, sizeof(KivModuleImage));
    if (!program->modules)
        return kiv_fail(error, error_size, "loader: out of memory");
    const char *path = program->entry_path;

    Kind k;
    // A folder whose name ends in ".nro" fails the K_FILE test and is searched as an ExeFS, as is
    // a path that cannot be queried.
    if (query(path, &k) == 0 && k == K_FILE && has_nro_extension(path)) {
        KivModuleImage *m = &program->modules[0];
        if (kiv_load_nro(path, m, error, error_size))
            return -1;
        program->module_count = 1;
        program->root_path = parent_of(path);
        if (!program->root_path)
            return kiv_fail(error, error_size, "loader: out of memory");
        // A view into the first module's image: it stays valid only as long as that module is not
        // freed.
        program->romfs_data = m->romfs_data;
        program->romfs_size = m->romfs_size;
        // The NACP is copied, unlike the RomFS, because the ExeFS branch stores a malloc'd block
        // in the same field and kiv_free_program frees it in either case.
        if (m->nacp_size) {
            program->nacp = (uint8_t *)malloc(m->nacp_size);
            if (!program->nacp)
                return kiv_fail(error, error_size, "loader: out of memory");
            memcpy(program->nacp, m->nacp_data, m->nacp_size);
            program->nacp_size = m->nacp_size;
        }
    } else {
        if (find_exefs(path, &program->exefs_path, error, error_size))
            return -1;
        const char *exefs = program->exefs_path;
        Buf npdm;
        if (read_optional(exefs, "main.npdm", "loader: cannot query main.npdm", &npdm, error,
                          error_size))
            return -1;
        // The record takes the bytes before they are parsed, so that a parse failure frees them
        // with the rest.
        program->npdm_data = npdm.data;
        program->npdm_size = npdm.size;
        // Must come before the modules are read, since is64 chooses between the two NSO loaders.
        // Without a main.npdm the data is null with size 0.
        if (kiv_parse_npdm(npdm.data, npdm.size, &program->npdm, error, error_size))
            return -1;

        for (const char *name : k_load_order) {
            char *mpath = join(exefs, name);
            if (!mpath)
                return kiv_fail(error, error_size, "loader: out of memory");
            Kind mk;
            int rc = query(mpath, &mk);
            if (rc == 0 && mk == K_FILE) {
                // Modules fill the slots without gaps: a folder with "rtld", "main" and "sdk" uses
                // slots 0, 1 and 2. The count goes up only after a successful load, so it never
                // includes a failed one.
                KivModuleImage *m = &program->modules[program->module_count];
                rc = program->npdm.is64 ? kiv_load_nso(mpath, name, m, error, error_size)
                                        : kiv_load_nso32(mpath, name, m, error, error_size);
                free(mpath);
                if (rc)
                    return -1;
                program->module_count++;
                continue;
            }
            free(mpath);
            if (rc)
                return kiv_fail(error, error_size, "loader: cannot query module path");
        }

        // "/g/exefs" gives the root "/g", while a folder "/g" that holds "main" directly is its
        // own root.
        const char *last = last_component(exefs);
        program->root_path = strcasecmp(last, "exefs") == 0 ? parent_of(exefs) : strdup(exefs);
        if (!program->root_path)
            return kiv_fail(error, error_size, "loader: out of memory");
        Buf nacp;
        if (read_optional(program->root_path, "control.nacp", "loader: cannot query control.nacp",
                          &nacp, error, error_size))
            return -1;
        program->nacp = nacp.data;
        program->nacp_size = nacp.size;

        // "RomFS" wins over "romfs" when both are there.
        for (const char *name : {"romfs", "RomFS"}) {
            char *dir = join(program->root_path, name);
            if (!dir)
                return kiv_fail(error, error_size, "loader: out of memory");
            Kind dk;
            if (query(dir, &dk)) {
                free(dir);
                return kiv_fail(error, error_size, "loader: cannot query RomFS directory");
            }
            // The loop does not stop at the first match; a second one frees and replaces the path
            // already stored.
            if (dk == K_DIR) {
                free(program->romfs_path);
                program->romfs_path = dir;
            } else {
                free(dir);
            }
        }
    }
    // For an NRO this is the first parse, on null data of size 0, and it sets the is64 value that
    // place_modules reads. For an ExeFS it goes over the same bytes again.
    if (kiv_parse_npdm(program->npdm_data, program->npdm_size, &program->npdm, error, error_size))
        return -1;
    return place_modules(program, error, error_size);
}

int kiv_load_program(const char *entry, KivProgram *program, char *error, size_t error_size)
{
    if (!program)
        return kiv_fail(error, error_size, "loader: missing output");
    // Nothing is freed here, so a record that holds a loaded program must first go through
    // kiv_free_program.
    memset(program, 0, sizeof *program);
    if (load_program(entry, program, error, error_size)) {
        kiv_free_program(program);
        return -1;
    }
    return 0;
}

int kiv_load_npdm(const char *entry, KivNpdm *npdm, char *error, size_t error_size)
{
    // Leaves an empty text in the buffer when the call succeeds.
    if (error && error_size)
        error[0] = 0;
    if (!entry || !entry[0])
        return kiv_fail(error, error_size, "loader: cannot resolve input path");
    char *path = normalise_entry(entry);
    if (!path)
        return kiv_fail(error, error_size, "loader: cannot resolve input path");
    int rc;
    Kind k;
    // k is read only after query has answered 0. Anything but an existing NRO file takes the
    // folder route below.
    if (has_nro_extension(path) && query(path, &k) == 0 && k == K_FILE) {
        if (npdm)
            kiv_npdm_defaults(npdm);
        rc = npdm ? 0 : kiv_fail(error, error_size, "NPDM: missing output");
    } else {
        char *exefs = nullptr;
        Buf data;
        rc = find_exefs(path, &exefs, error, error_size);
        if (rc == 0)
            rc = read_optional(exefs, "main.npdm", "loader: cannot query main.npdm", &data, error,
                               error_size);
        if (rc == 0) {
            // data is null when the folder has no main.npdm. The bytes can be freed right after
            // the parse because KivNpdm holds plain values and a name array, no pointers.
            rc = kiv_parse_npdm(data.data, data.size, npdm, error, error_size);
            free(data.data);
        }
        // Still null when find_exefs failed, which free accepts.
        free(exefs);
    }
    free(path);
    return rc;
}
