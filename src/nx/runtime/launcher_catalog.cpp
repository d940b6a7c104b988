// The online mod catalogue (see launcher_catalog.h): dialog 241, its worker thread and the
// requests, through libcurl with its own redirect following turned off and every hop's
// address checked here, and the replies read with cJSON.
//
// Everything from the network is outside input: texts are checked as UTF-8, cleaned of
// control characters and cut before they reach rows, "mod.ini" or messages, and they are
// only ever arguments, never formats. Downloads go to a file name of our own and stop at the
// size the catalogue stated for the file.
#include "nx/runtime/launcher_catalog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include "common/filesystem/files.h"
#include "common/utilities/alloc.h"
#include "nx/runtime/launcher_lang.h"
#include "nx/runtime/launcher_mods.h"
#include "nx/runtime/platform/dialogs.h"
#include "nx/runtime/platform/platform.h"

// Runs a dialog that lists one game's mods from a web site and installs a chosen ZIP. Each request
// is a worker thread: start resets the shared Catalog and launches fetch_thread, which leaves a
// reply, a file or a failure and sets done last; the dialog's timer then joins the thread and
// takes the next step. An install needs two requests, the mod's profile and then the download,
// with choose_file between them. While a request runs, the two sides exchange data only through
// the atomics, and window calls stay on the dialog's side.
const char *const TROQ_CATALOG_HOST = "gamebanana.com";
const char *const TROQ_CATALOG_FILE_HOST = "files.gamebanana.com";
// The site's number for the target game, a value of the outside service that has not been
// checked against the site from here (no network): records of any other number are left out.
const int TROQ_CATALOG_GAME_ID = 17389;

// Null-terminated list of libcurl CONNECT_TO entries, or null for none. They change where a
// connection goes, while the address check and the certificate check still use the host named in
// the address. The worker reads the list, so it must stay unchanged during a request.
const char *const *g_catalog_connect_to;

namespace {

const char *const NO_CONNECTION =
    "No se ha podido conectar con GameBanana. Comprueba la conexión y vuelve a intentarlo.";
const char *const USER_AGENT = "TROQLauncher/1.0";
const char *const ACCEPT = "Accept: application/json, application/zip, application/octet-stream";

const int REDIRECTS_MAX = 5;
const size_t URL_MAX = 4096; // with its end
// 4 MiB, as a JSON reply is held in memory whole. Downloads go to disk and may reach 2 GiB.
const size_t JSON_MAX = 0x400000;
const uint64_t DOWNLOAD_MAX = 0x80000000ull;
const int ROWS_MAX = 100;
const int FILES_MAX = 32;

enum { OP_INDEX = 1, OP_PROFILE = 2, OP_DOWNLOAD = 3 };

struct RemoteMod {
    int id;
    int translation; // root category "Translation"
    int code;        // root category "Code Patches"
    std::string name, author;
};

// One dialog's record, reused by each request in turn. worker.joinable() also serves as the busy
// flag: it stays true after the thread function has returned, until timer joins it, so no new
// request can start over an outcome that has not been handled.
struct Catalog {
    DlgWindow *window = nullptr;
    DlgWindow *parent = nullptr;
    LauncherMods *mods = nullptr;
    std::string root;
    // Written by the worker while it runs, read by the dialog once it has ended.
    std::string url;
    std::string download;
    uint64_t download_limit = 0; // the size the catalogue stated for the file
    const char *error = nullptr; // a source text, or null
    long status = 0;             // an HTTP status that failed the request, or 0
    cJSON *result = nullptr;
    std::thread worker;
    std::atomic<int> done{0}; // 0 running, 1 success, -1 failure; written last
    std::atomic<int> cancel{0};
    std::atomic<uint64_t> bytes{0};
    int operation = 0;
    // Set when the user closes the dialog during a request; timer ends the dialog once the worker
    // is joined.
    int closing = 0;
    // The row being installed. It is kept apart from the list's own selection, which can move
    // while the profile or the download is still on its way.
    int selected = -1;
    int count = 0;
    RemoteMod entries[ROWS_MAX];
};

// clang-format off
const DlgControl catalog_controls[] = {
    {1030, DLG_REPORT, "", 10, 10, 400, 191},
    {1034, DLG_LABEL, "", 10, 208, 400, 35},
    {1031, DLG_BUTTON, "Actualizar", 10, 255, 75, 19},
    {1033, DLG_BUTTON, "Ver página", 91, 255, 85, 19},
    {1032, DLG_DEFAULT, "Instalar ZIP...", 182, 255, 120, 19},
    {2, DLG_BUTTON, "Cerrar", 308, 255, 102, 19},
};
// clang-format on
const DlgTemplate catalog_dialog = {
    241, "GameBanana · TROQ++", 420,
    285, catalog_controls,      (int)(sizeof catalog_controls / sizeof catalog_controls[0])};

// --- The worker ----------------------------------------------------------------------

struct Body {
    Catalog *c = nullptr;
    CURL *curl = nullptr;
    std::string memory; // JSON replies
    // Stays -1 until the first piece of a download arrives. fetch closes it on success; after a
    // failure fetch_thread does.
    int fd = -1;        // downloads
    bool failed = false;
};

bool same_host(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// The address split and checked: HTTPS, port 443, one of the two hosts, a path and query
// that fit. Null when refused.
CURLU *checked_url(const std::string &url)
{
    if (url.size() >= URL_MAX)
        return nullptr;
    CURLU *u = curl_url();
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
    bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK;
    // An address without a query makes this call fail, which is no reason to refuse it.
    if (ok && curl_url_get(u, CURLUPART_QUERY, &query, 0) != CURLUE_OK)
        query = nullptr;
    // CURLU_DEFAULT_PORT made libcurl report 443 for an https address that names no port, so one
    // comparison covers both forms. Hosts are compared whole: another subdomain is refused, and so
    // is port 8443 on a listed host.
    ok = ok && !strcasecmp(scheme, "https") && !strcmp(port, "443") &&
         (same_host(host, TROQ_CATALOG_HOST) || same_host(host, TROQ_CATALOG_FILE_HOST)) &&
         strlen(path) + (query ? strlen(query) + 1 : 0) <= 4095;
    // A user name or password in the address would be sent to the site: none is ever meant.
    char *user = nullptr;
    if (ok && curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK)
        ok = false;
    // Parts that were not obtained are still null, which curl_free accepts, so this serves every
    // way of failing above.
    curl_free(user);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
    curl_free(query);
    if (!ok) {
        curl_url_cleanup(u);
        return nullptr;
    }
    // The caller owns the handle and must keep it until the transfer that uses it is over.
    return u;
}

// libcurl calls this for each piece of a body and stops the transfer when the result differs from
// len. The failed flag is set as well because returning 0 for an empty piece would look like
// success.
size_t on_body(char *data, size_t size, size_t n, void *user)
{
    Body *b = (Body *)user;
    size_t len = size * n;
    long code = 0;
    curl_easy_getinfo(b->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200)
        return len; // the body of a redirect or an error page is not wanted
    Catalog *c = b->c;
    uint64_t have = c->bytes.load();
    if (c->cancel.load()) {
        b->failed = true;
        return 0;
    }
    if (c->operation == OP_DOWNLOAD) {
        // Checked before writing, so the file never grows past the limit. With a limit of 1000 and
        // 900 bytes stored, a piece of 200 is refused whole; fetch_thread then removes the partial
        // file.
        if (have + len > c->download_limit) {
            b->failed = true;
            return 0;
        }
        // Opening is left until a 200 reply delivers data, so a redirect or an error page creates
        // no file. O_EXCL refuses a name that already exists.
        if (b->fd < 0) {
            b->fd = open(c->download.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         0644);
            if (b->fd < 0) {
                b->failed = true;
                return 0;
            }
        }
        if (plat_write_all(b->fd, data, len) != 0) {
            b->failed = true;
            return 0;
        }
    } else {
        if (have + len > JSON_MAX) {
            b->failed = true;
            return 0;
        }
        b->memory.append(data, len);
    }
    c->bytes.store(have + len);
    return len;
}

// A nonzero result aborts the transfer. libcurl also calls this while no data flows, so a cancel
// takes effect on a stalled connection, where on_body would not be reached.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return ((Catalog *)user)->cancel.load() ? 1 : 0;
}

// One request with its redirects; true on success.
bool fetch(Catalog *c, CURL *curl, Body *body)
{
    // libcurl does not copy these lists, so they live until the loop has finished with its last
    // transfer.
    struct curl_slist *headers = curl_slist_append(nullptr, ACCEPT);
    struct curl_slist *connect_to = nullptr;
    for (const char *const *p = g_catalog_connect_to; p && *p; p++)
        connect_to = curl_slist_append(connect_to, *p);
    bool ok = false;
    // Each pass is one hop. Five redirects bring the allowance to 0 and a sixth is refused, so at
    // most six requests are made. Every break before the final success leaves ok false.
    for (int allowance = REDIRECTS_MAX;;) {
        if (c->cancel.load())
            break;
        CURLU *u = checked_url(c->url);
        if (!u)
            break;
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_CURLU, u);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        // Nothing sent or received for 15 s ends the request.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 15L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // The system's roots, or those the environment names in their place, as for OpenSSL.
        if (const char *f = getenv("SSL_CERT_FILE"); f && *f)
            curl_easy_setopt(curl, CURLOPT_CAINFO, f);
        if (const char *d = getenv("SSL_CERT_DIR"); d && *d)
            curl_easy_setopt(curl, CURLOPT_CAPATH, d);
        if (connect_to)
            curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, c);
        CURLcode rc = curl_easy_perform(curl);
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        char *location = nullptr;
        if (rc == CURLE_OK && code >= 300 && code <= 399)
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // The redirect address belongs to the curl handle, so it is copied before the reset below.
        std::string next = location ? location : "";
        curl_easy_reset(curl); // lets go of the address handle before it is freed
        curl_url_cleanup(u);
        if (rc != CURLE_OK || body->failed)
            break;
        if (code >= 300 && code <= 399) {
            if (allowance == 0 || next.empty() || next.size() >= URL_MAX)
                break;
            allowance--;
            c->url = next;
            continue;
        }
        if (code != 200) {
            c->status = code;
            break;
        }
        // An empty 200 reply is a failure. This also guarantees an open file below, since bytes
        // only grows after on_body has opened and written it.
        if (c->bytes.load() == 0)
            break;
        if (c->operation == OP_DOWNLOAD) {
            int fd = body->fd;
            // Taken out of the body first, so fetch_thread does not close the same descriptor
            // again.
            body->fd = -1;
            ok = fsync(fd) == 0;
            // close stands before the && so that it runs even when fsync failed; either failure
            // fails the download.
            ok = close(fd) == 0 && ok;
        } else {
            c->result = cJSON_ParseWithLength(body->memory.data(), body->memory.size());
            ok = c->result != nullptr;
        }
        break;
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    return ok;
}

// Body of the worker thread. It makes no window calls and gives its curl handle back before
// reporting. A failed download is closed and then unlinked, so no partial file is left for the
// dialog to deal with.
void fetch_thread(Catalog *c)
{
    Body body;
    body.c = c;
    body.curl = curl_easy_init();
    bool ok = body.curl && fetch(c, body.curl, &body);
    if (body.curl)
        curl_easy_cleanup(body.curl);
    if (body.fd >= 0)
        close(body.fd);
    if (!ok && c->operation == OP_DOWNLOAD)
        unlink(c->download.c_str());
    // Whatever has no HTTP status gets this one text: a refused address, a broken transfer, an
    // oversized or unreadable reply, and also a cancel.
    if (!ok && !c->status)
        c->error = NO_CONNECTION;
    // Must stay the last access to c: once done is nonzero the dialog reads the plain fields, and
    // this atomic write makes the earlier writes visible to it.
    c->done.exchange(ok ? 1 : -1);
}

// --- JSON ----------------------------------------------------------------------------

long long json_id(const cJSON *j, const char *name)
{
    // cJSON's lookup and type tests accept null, so a missing object or member ends as 0. Callers
    // can therefore nest lookups without testing each level.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, name);
    // Numbers no identifier can be count as none (and are never converted out of range).
    if (!cJSON_IsNumber(v) || !(v->valuedouble > -1e15 && v->valuedouble < 1e15))
        return 0;
    return (long long)v->valuedouble;
}

// A string member as clean text of at most max characters; "" when missing, not a string
// or not UTF-8.
std::string json_string(const cJSON *j, const char *name, size_t max)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, name);
    if (!cJSON_IsString(v) || !v->valuestring)
        return "";
    wchar_t *check = wide(v->valuestring);
    if (!check)
        return "";
    free(check);
    return launcher_clean_text(v->valuestring, max);
}

bool json_true(const cJSON *j, const char *name)
{
    return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, name));
}

// --- The dialog ----------------------------------------------------------------------

void status(Catalog *c, const char *source)
{
    launcher_set_control_text(c->window, 1034, source);
}

// Callers set url first, and for a download also download and download_limit. No earlier worker
// may still be joinable, because assigning over a joinable std::thread terminates the program.
void start(Catalog *c, int operation)
{
    c->operation = operation;
    c->done.store(0);
    c->cancel.store(0);
    c->bytes.store(0);
    c->error = nullptr;
    c->status = 0;
    cJSON_Delete(c->result);
    c->result = nullptr;
    dlg_enable(c->window, 1031, 0);
    dlg_enable(c->window, 1032, 0);
    status(c, operation == OP_DOWNLOAD ? "Descargando..." : "Consultando GameBanana...");
    // Creating the thread can throw. No joinable worker exists then and timer would never react,
    // so the buttons and the message are restored here.
    try {
        c->worker = std::thread(fetch_thread, c);
    } catch (...) {
        c->done.store(-1);
        dlg_enable(c->window, 1031, 1);
        dlg_enable(c->window, 1032, 1);
        status(c, NO_CONNECTION);
    }
}

void start_index(Catalog *c)
{
    c->url =
        std::string("https://") + TROQ_CATALOG_HOST +
        "/apiv11/Mod/Index?_aFilters%5BGeneric_Game%5D=" + std::to_string(TROQ_CATALOG_GAME_ID) +
        "&_nPerpage=50";
    start(c, OP_INDEX);
}

std::string page_of(int id)
{
    return std::string("https://") + TROQ_CATALOG_HOST + "/mods/" + std::to_string(id);
}

const char *type_text(const RemoteMod &r)
{
    return launcher_text(r.code ? "Parche de código" : r.translation ? "Traducción" : "Mod");
}

// Fills the list from the index reply. A list row and its place in entries must be the same
// number, because command uses the selected row as an index; count therefore advances only
// together with dlg_report_add, and a skipped record leaves its slot to the next one.
void load_records(Catalog *c)
{
    dlg_list_clear(c->window, 1030);
    c->count = 0;
    const cJSON *rec;
    // A missing array yields no passes, so an unexpected reply ends with the message for no mods.
    cJSON_ArrayForEach(rec, cJSON_GetObjectItemCaseSensitive(c->result, "_aRecords"))
    {
        if (c->count >= ROWS_MAX)
            break;
        if (json_id(cJSON_GetObjectItemCaseSensitive(rec, "_aGame"), "_idRow") !=
            TROQ_CATALOG_GAME_ID)
            continue;
        RemoteMod &r = c->entries[c->count];
        long long id = json_id(rec, "_idRow");
        if (id <= 0 || id > 0x7FFFFFFF)
            continue; // no page and no files could be asked for
        r.id = (int)id;
        r.name = json_string(rec, "_sName", 255);
        r.author = json_string(cJSON_GetObjectItemCaseSensitive(rec, "_aSubmitter"), "_sName", 127);
        std::string category =
            json_string(cJSON_GetObjectItemCaseSensitive(rec, "_aRootCategory"), "_sName", 255);
        // Compared exactly, case included. code makes command refuse the install, while
        // translation is passed on to the import.
        r.translation = category == "Translation";
        r.code = category == "Code Patches";
        const char *texts[3] = {r.name.c_str(), r.author.c_str(), type_text(r)};
        dlg_report_add(c->window, 1030, texts);
        c->count++;
    }
    status(c, c->count ? "Catálogo de TROQ++. Selecciona un mod para consultar sus archivos ZIP."
                       : "GameBanana no ha devuelto mods para este juego.");
}

// Second step of an install, run on the profile reply: collects the usable ZIP files, lets the
// user pick one and starts its download. If nothing is picked it returns without starting a
// request.
void choose_file(Catalog *c)
{
    const cJSON *p = c->result;
    if (json_id(cJSON_GetObjectItemCaseSensitive(p, "_aGame"), "_idRow") != TROQ_CATALOG_GAME_ID ||
        json_true(p, "_bIsWithheld") || json_true(p, "_bIsTrashed")) {
        status(c, "Este contenido no está disponible para instalar.");
        return;
    }
    struct File {
        std::string name, url, choice;
        uint64_t size;
    };
    std::vector<File> files;
    const cJSON *f;
    cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(p, "_aFiles"))
    {
        if ((int)files.size() >= FILES_MAX)
            break;
        File file;
        file.name = json_string(f, "_sFile", 255);
        const cJSON *size = cJSON_GetObjectItemCaseSensitive(f, "_nFilesize");
        // The length test asks for a name before the extension: ".zip" is refused, "a.zip" passes.
        // Writing the size test as !(x > 0) also refuses a value that is not a number.
        if (file.name.size() <= 4 || strcasecmp(file.name.c_str() + file.name.size() - 4, ".zip") ||
            json_true(f, "_bIsArchived") || !cJSON_IsNumber(size) || !(size->valuedouble > 0) ||
            size->valuedouble > (double)DOWNLOAD_MAX)
            continue;
        file.size = (uint64_t)size->valuedouble;
        // An address is taken whole or not at all: cut or cleaned, it could name another file.
        const cJSON *url = cJSON_GetObjectItemCaseSensitive(f, "_sDownloadUrl");
        if (!cJSON_IsString(url) || !url->valuestring)
            continue;
        file.url = json_string(f, "_sDownloadUrl", 4095);
        // A changed address means json_string cut or cleaned it. The size is tested again because
        // a fraction such as 0.5 passes the check above but becomes 0 as an integer.
        if (file.url.empty() || file.url != url->valuestring || file.size == 0)
            continue;
        char mb[32];
        snprintf(mb, sizeof mb, "%.1f MB", (double)file.size / 1048576.0);
        file.choice = file.name + "\n" + mb;
        files.push_back(std::move(file));
    }
    if (files.empty()) {
        status(c, "No hay archivos ZIP compatibles. Abre la página del autor para ver otros "
                  "formatos o instrucciones.");
        return;
    }
    // Holds pointers into the strings of files, so files must not change until dlg_task has
    // returned.
    std::vector<const char *> links;
    for (const File &x : files)
        links.push_back(x.choice.c_str());
    std::string instruction = launcher_text("Selecciona el archivo que quieres instalar");
    int pick =
        dlg_task(c->window, "GameBanana", instruction.c_str(), c->entries[c->selected].name.c_str(),
                 links.data(), (int)links.size(), 100, launcher_text("Cancelar"));
    // Choices are numbered from 100 in list order, so 101 means files[1]. Any other answer counts
    // as cancelled.
    if (pick < 100 || pick >= 100 + (int)files.size())
        return;
    const File &chosen = files[(size_t)(pick - 100)];
    std::string folder = c->root + "/.downloads";
    kiv_mkdirs(folder.c_str());
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char name[64];
    // The mod's id and the monotonic clock in milliseconds form the name, with nothing taken from
    // the site's file name. Id 123 at 5 s and 250,000,000 ns gives 5250 ms, so
    // "/123-0000000000001482.zip".
    snprintf(name, sizeof name, "/%d-%016llx.zip", c->entries[c->selected].id,
             (unsigned long long)ts.tv_sec * 1000 + (unsigned long long)ts.tv_nsec / 1000000);
    c->url = chosen.url;
    c->download = folder + name;
    c->download_limit = chosen.size;
    start(c, OP_DOWNLOAD);
}

// Last step, run by the dialog once the download is complete. The ZIP is only a temporary: it is
// deleted whether or not the import succeeded.
void install(Catalog *c)
{
    const RemoteMod &r = c->entries[c->selected];
    std::string source = page_of(r.id);
    int ok = launcher_mods_import_zip(c->parent, c->mods, c->download.c_str(), r.name.c_str(),
                                      r.translation, source.c_str());
    unlink(c->download.c_str());
    status(c, ok ? "Instalado. Actívalo y guarda los cambios en la pestaña Mods."
                 : "No se ha instalado el mod. Revisa el formato del paquete.");
}

// Called on every tick; it does nothing until a worker has reported. Joining comes first because
// it ends the busy state, which choose_file needs in order to start the download from within this
// call.
void timer(Catalog *c)
{
    if (!c->worker.joinable() || c->done.load() == 0)
        return;
    c->worker.join();
    dlg_enable(c->window, 1031, 1);
    dlg_enable(c->window, 1032, 1);
    if (c->closing) {
        dlg_end(c->window, 0);
        return;
    }
    if (c->done.load() < 0) {
        if (c->status) {
            // The status is the only part from outside, and it is a number.
            char code[24];
            snprintf(code, sizeof code, "%lu", (unsigned long)c->status);
            // The text comes through launcher_text, so the number is put in by search and not by
            // using the text as a format. Status 404 gives "HTTP 404 · GameBanana" in the
            // untranslated text; a text without the placeholder is shown as it is.
            std::string t = launcher_text("HTTP %lu · GameBanana");
            size_t at = t.find("%lu");
            if (at != std::string::npos)
                t.replace(at, 3, code);
            dlg_set_text(c->window, 1034, t.c_str());
        } else {
            status(c, c->error ? c->error : NO_CONNECTION);
        }
        return;
    }
    switch (c->operation) {
    case OP_INDEX: load_records(c); break;
    case OP_PROFILE: choose_file(c); break;
    case OP_DOWNLOAD: install(c); break;
    }
}

void command(Catalog *c, int id)
{
    int row = dlg_list_selected(c->window, 1030);
    // With no selection or an empty catalogue this is false, which guards every use of
    // entries[row] below.
    bool listed = row >= 0 && row < c->count;
    switch (id) {
    case 1031:
        if (!c->worker.joinable())
            start_index(c);
        return;
    case 1033:
        if (listed)
            dlg_open_uri(c->window, page_of(c->entries[row].id).c_str());
        return;
    case 1032:
        if (!listed || c->worker.joinable())
            return;
        // Refused before any request is made, since this kind of mod cannot be installed as data.
        if (c->entries[row].code) {
            status(c, "Los parches de código ExeFS requieren recompilar el juego y no se instalan "
                      "como mods de datos.");
            return;
        }
        c->selected = row;
        c->url = std::string("https://") + TROQ_CATALOG_HOST + "/apiv11/Mod/" +
                 std::to_string(c->entries[row].id) + "/ProfilePage";
        start(c, OP_PROFILE);
        return;
    case 2:
        // The worker still uses c, so the dialog cannot end yet: cancel asks the worker to stop,
        // and timer ends the dialog after joining it.
        if (c->worker.joinable()) {
            c->closing = 1;
            c->cancel.store(1);
            status(c, "Cancelando...");
        } else {
            dlg_end(c->window, 0);
        }
        return;
    }
}

void catalog_proc(DlgWindow *w, int msg, int a, void *user)
{
    Catalog *c = (Catalog *)user;
    switch (msg) {
    case DLG_INIT: {
        c->window = w;
        const char *titles[3] = {launcher_text("Nombre"), launcher_text("Autor"),
                                 launcher_text("Tipo")};
        const int widths[3] = {55, 25, 20};
        dlg_report_columns(w, 1030, titles, widths);
        launcher_lang_apply(w);
        // Ticks every 100 ms under number 2, which DLG_TIMER checks. This is the only way a
        // finished request is noticed.
        dlg_timer(w, 2, 100);
        start_index(c);
        return;
    }
    case DLG_COMMAND: command(c, a); return;
    case DLG_TIMER:
        if (a == 2)
            timer(c);
        return;
    }
}

} // namespace

// Creates the record for one run of the dialog and frees it afterwards. parent and mods are only
// borrowed and must outlive the call; root is copied.
void launcher_catalog(DlgWindow *parent, LauncherMods *mods, const char *root)
{
    // Runs once, at the first call, before any worker exists. A failure is remembered, so later
    // calls show the same message without trying again.
    static int curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready) {
        launcher_message(parent, NO_CONNECTION, "GameBanana", DLG_MB_ERROR);
        return;
    }
    Catalog *c = new Catalog;
    c->parent = parent;
    c->mods = mods;
    c->root = root;
    dlg_run(&catalog_dialog, parent, catalog_proc, c);
    // However the dialog ended, the worker is stopped before its record goes.
    if (c->worker.joinable()) {
        c->cancel.store(1);
        c->worker.join();
    }
    // Catalog has no destructor for the cJSON tree, so it is freed by hand; null is accepted. The
    // join above has to come first, because destroying a joinable std::thread terminates the
    // program.
    cJSON_Delete(c->result);
    delete c;
}
