// The callbacks generated code reaches through g_rtapi: the fixture module calls them
// across the Win64 boundary; the stopping callbacks end the process with their message
// after saving the hints. (Supervisor calls have their own tests.)
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/utilities/log.h"
#include "nx/runtime/callbacks.h"
#include "nx/runtime/guest_clock.h"
#include "nx/runtime/hints.h"
#include "nx/runtime/hints_fixture.h"
#include "nx/runtime/platform/platform.h"
#include "nx/runtime/runtime.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = TROQ_BINARY_DIR "/runtime_fixtures/";

TEST(Callbacks, FixtureModuleCallsThroughTheTable)
{
    fresh_hints("module");
    void *lib = plat_dl_open((kFixtures + "good_code.dll").c_str());
    ASSERT_NE(lib, nullptr) << plat_dl_error();
    auto get = (KivModuleFn)plat_dl_sym(lib, "kiv_module");
    ASSERT_NE(get, nullptr);
    const KivModule *m = get();
    clock_start();

    CPU c = {};
    c.rt = &g_rtapi;
    // ticks: the guest counter, read from inside the module.
    uint64_t before = guest_ticks();
    m->entry_fn[0](&c, 0x8000000);
    EXPECT_GE(c.x[1], before);
    EXPECT_LE(c.x[1], guest_ticks());

    // note_hint: the interpreter entry records the address.
    m->interp(&c, 0x8001230);
    EXPECT_EQ(g_hints.count, 1u);
    EXPECT_EQ(g_hints.list[0], 0x8001230u);
    EXPECT_EQ(g_hints.dirty, 1);
}

TEST(CallbacksDeathTest, StoppingCallbacksSaveTheHintsAndEndTheRun)
{
    struct Case {
        const char *name;
        void (*stop)(CPU *);
        const char *message;
    };
    const Case cases[] = {
        {"undef", [](CPU *c) { g_rtapi.undef(c, 0x8000010, 0xd4200000); },
         "  pc=8000010 lr=0 sp=0 fp=0\n(.|\n)*FATAL: Unsupported instruction d4200000 at 8000010"},
        {"brk", [](CPU *c) { g_rtapi.brk(c, 0x8000020, 7); },
         "BRK #7 at 8000020\n(.|\n)*  pc=8000020 (.|\n)*FATAL: The game executed BRK at 8000020"},
    };
    for (const Case &k : cases) {
        std::string path = fresh_hints(std::string("death_") + k.name);
        rt_note_hint(0x8000abc);
        CPU c = {};
        EXPECT_EXIT(k.stop(&c), testing::ExitedWithCode(1), k.message) << k.name;
        EXPECT_EQ(get_file(path), "8000abc\n") << k.name;
    }
}

} // namespace
