// The corpus reader over arbitrary file contents: it must refuse or load, never read past
// the file or the buffer it allocates.
#include "nx/gpu/shader/corpus.h"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char path[] = "/tmp/troq-corpus-fuzz-XXXXXX";
    static int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    uint32_t len = 0;
    int stage = 0;
    ShaderInfo si;
    char err[256];
    uint8_t *code = shader_corpus_load(path, &len, &stage, &si, err, sizeof(err));
    if (code) {
        volatile uint8_t sink = len ? code[len - 1] : 0;
        (void)sink;
        free(code);
    }
    return 0;
}
