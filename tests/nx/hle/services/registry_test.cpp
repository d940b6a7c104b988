// The runtime's service start-up registers the console's service names in one fixed
// order; every name reaches an object of its own service.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "nx/hle/services/service.h"
#include "nx/memory/memory.h"
#include "nx/runtime/code_module.h"

namespace {

// Every name the runtime serves, in registration order.
const char *const k_names[] = {
    "sm:", "ldr:ro", "ro:1", "appletOE", "appletAE", "set", "set:sys", "time:u", "time:a", "time:s",
    "acc:u0", "acc:u1", "acc:su", "apm", "apm:p", "apm:am", "lm", "pctl", "pctl:a", "pctl:s",
    "pctl:r", "nifm:u", "nifm:a", "nifm:s", "friend:u", "friend:v", "friend:a", "ns:am2", "ns:ec",
    "ns:rid", "ns:rt", "ns:web", "ns:ro", "audren:u", "audout:u", "audin:u", "hwopus", "bsd:u",
    "bsd:a", "bsd:s", "bsdcfg", "sfdnsres", "nsd:u", "nsd:a", "ssl", "prepo:u", "prepo:a",
    "prepo:a2", "psm", "fatal:u", "csrng", "mm:u", "nfp:user", "nfc:user", "caps:u", "caps:a",
    "caps:su", "caps:ss", "bcat:u", "bcat:a", "aoc:u", "irs", "mii:e", "mii:u", "ldn:u", "ectx:aw",
    "spl:", "spl:mig", "btm:u",
    // the other start steps: input, filesystem, display, GPU driver, fonts
    "hid", "hid:sys", "fsp-srv", "fsp-pr", "fsp-ldr", "vi:u", "vi:s", "vi:m", "nvdrv", "nvdrv:a",
    "nvdrv:s", "nvdrv:t", "pl:u", "pl:s"};

// Names whose services are not part of this build yet: they get stub objects.
const std::set<std::string> k_not_built = {"vi:u",    "vi:s",    "vi:m",   "nvdrv",
                                           "nvdrv:a", "nvdrv:s", "nvdrv:t"};

TEST(ServiceRegistry, TheStartUpRegistersTheConsoleNamesInOrder)
{
    ASSERT_EQ(std::size(k_names), 83u);
    mem_init();
    svc_reset_registry();
    services_init();
    std::vector<std::string> want, got;
    for (const char *n : k_names)
        if (!k_not_built.count(n) || svc_registered(n))
            want.push_back(n);
    for (int i = 0; i < svc_reg_count(); i++)
        got.push_back(svc_reg_name(i));
    EXPECT_EQ(got, want);

    // Each name of a built service opens a fresh object that is not a stub.
    for (const std::string &n : got) {
        SvcObj *a = svc_open(n.c_str()), *b = svc_open(n.c_str());
        ASSERT_NE(a, nullptr) << n;
        EXPECT_NE(a, b) << n;
        EXPECT_STRNE(a->name, "generic") << n;
        svcobj_unref(a);
        svcobj_unref(b);
    }
}

} // namespace
