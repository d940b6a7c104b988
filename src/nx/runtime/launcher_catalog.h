// The online mod catalogue (dialog 241, opened by "GameBanana..." on the Mods tab): the
// target game's mods listed from the mod site's web interface, a mod's page opened in the
// browser, and one of its ZIP files downloaded into `mods/.downloads` under a name of our
// own and imported as a mod.
//
// Every request runs on a worker thread of its own, one at a time, which the dialog polls
// every 100 ms. Only HTTPS on port 443 to the site's two hosts is spoken, also after
// redirects, which the worker follows itself (at most 5), each checked again; certificates
// are always verified against the system's roots (SSL_CERT_FILE and SSL_CERT_DIR name other
// ones, as for OpenSSL). The worker writes the request's results and `done` last; the
// dialog reads them only after `done` is set and the thread has ended, except `cancel`,
// which it sets and the worker polls.
#pragma once

#include <stdint.h>

struct DlgWindow;
struct LauncherMods;

// The site's hosts (its web and programming-interface host, and its file host) and its
// number for the target game.
extern const char *const TROQ_CATALOG_HOST;
extern const char *const TROQ_CATALOG_FILE_HOST;
extern const int TROQ_CATALOG_GAME_ID;

void launcher_catalog(DlgWindow *parent, LauncherMods *mods, const char *root);

// Tests only: connections to host:port go to another address ("HOST:PORT:ADDRESS:PORT"
// entries, as libcurl's connect-to option takes them); the requests still name the site's
// hosts and port 443, and certificates are checked for those names. Null: none.
extern const char *const *g_catalog_connect_to;
