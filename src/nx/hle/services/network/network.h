// The network services as the rest of the runtime sees them: the start step of the host
// socket layer, the service constructors the registry calls, the network gate (the
// setting `network`) and the socket lookup the TLS service uses.
#pragma once

#include <stdint.h>

struct SvcObj;
struct KivSocket;
struct KivSockAddr;
struct KivNetInterface;

void network_init(void);

SvcObj *new_nifm(void);
SvcObj *new_bsd_u(void);
SvcObj *new_bsd_s(void);
SvcObj *new_bsdcfg(void);
SvcObj *new_sfdnsres(void);
SvcObj *new_nsd(void);
SvcObj *new_ssl(void);

// The gate: with `network` 0 the console is offline and only loopback is reachable.
int network_interface(KivNetInterface *out); // 0 or -KIV_ENETDOWN
int network_online(void);
int network_reachable(const KivSockAddr *a);

// A new reference to descriptor fd of the registered client, or null.
KivSocket *bsd_client_socket(uint64_t pid, int32_t fd);
