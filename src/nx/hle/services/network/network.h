// The network services as the service registry sees them: the start step of the host
// socket layer and the constructors of the socket, interface, resolver and TLS services.
// The services' commands are not part of this build yet: their objects answer every
// command as an undeclared one (stub_ok), so the auto-stub setting decides the result.
#pragma once

struct SvcObj;

void network_init(void);

SvcObj *new_nifm(void);
SvcObj *new_bsd_u(void);
SvcObj *new_bsd_s(void);
SvcObj *new_bsdcfg(void);
SvcObj *new_sfdnsres(void);
SvcObj *new_nsd(void);
SvcObj *new_ssl(void);

// The private block of the two socket objects.
struct BsdState;
enum { BSD_STATE_SIZE = 2064 };
