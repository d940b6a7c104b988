// Stand-in for the TLS service, not built yet: its object answers every command as an
// undeclared one (stub_ok), so the auto-stub setting decides the result.
#include "nx/hle/services/network/network.h"

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/service.h"

SvcObj *new_ssl(void)
{
    return svcobj_new("nn::ssl::sf::ISslService", stub_ok, 0);
}
