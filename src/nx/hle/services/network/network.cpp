// Stand-ins for the network services not built yet: the interface, resolver and TLS
// objects answer every command as an undeclared one (stub_ok), so the auto-stub setting
// decides the result.
#include "nx/hle/services/network/network.h"

#include "nx/hle/kernel/ipc.h"
#include "nx/hle/services/service.h"

SvcObj *new_nifm(void)
{
    return svcobj_new("nn::nifm::detail::IStaticService", stub_ok, 0);
}

SvcObj *new_sfdnsres(void)
{
    return svcobj_new("nn::socket::resolver::IResolver", stub_ok, 0);
}

SvcObj *new_nsd(void)
{
    return svcobj_new("nn::nsd::detail::IManager", stub_ok, 0);
}

SvcObj *new_ssl(void)
{
    return svcobj_new("nn::ssl::sf::ISslService", stub_ok, 0);
}
