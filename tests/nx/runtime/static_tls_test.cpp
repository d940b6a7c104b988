// The program's static thread-local storage stays small. glibc places it at the top of
// every thread's stack, and libraries start threads with small stacks of their own (SDL's
// audio thread asks for 64 KiB): a large per-thread buffer anywhere in the program makes
// their thread creation fail, and with it the sound.
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>

#include "common/tmp_dir.h"

TEST(StaticTls, TheProgramsPerThreadStorageLeavesSmallStacksRoom)
{
    std::vector<uint8_t> f = get_bytes(TROQ_PROGRAM);
    ASSERT_GE(f.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr eh;
    memcpy(&eh, f.data(), sizeof eh);
    ASSERT_EQ(memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
    uint64_t tls = 0;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        uint64_t at = eh.e_phoff + (uint64_t)i * eh.e_phentsize;
        ASSERT_LE(at + sizeof(Elf64_Phdr), f.size());
        Elf64_Phdr ph;
        memcpy(&ph, f.data() + at, sizeof ph);
        if (ph.p_type == PT_TLS)
            tls = ph.p_memsz;
    }
    EXPECT_LE(tls, 16u * 1024) << "per-thread storage of " << tls << " bytes";
}
