// The ABI header's static_asserts check our side when this file compiles; the test
// checks the module's side: the same header compiled for the Windows x86-64 target, where
// `long` is 4 bytes and ms_abi is the default convention, must pass the same checks.
#include "nx/runtime/module_abi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(ModuleAbi, HeaderHoldsForTheModuleTarget)
{
    const std::string src = std::string(TROQ_SOURCE_DIR) + "/src";
    const std::string cmd =
        std::string(TROQ_CLANG) +
        " --target=x86_64-pc-windows-msvc -ffreestanding -fsyntax-only -Werror -x c"
        " -include nx/runtime/module_abi.h -I" +
        src + " /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
