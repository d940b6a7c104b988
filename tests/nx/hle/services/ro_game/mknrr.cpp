// mknrr: writes a one-page NRR file listing the SHA-256 digests of NRO files, for the
// test games that load modules at run time.
//
//   mknrr OUT.nrr PROGRAM_ID_HEX IN.nro...
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

// Builds the whole page in memory, one digest per input in argument order, and opens the output
// only after every input has been hashed, so an input that cannot be opened leaves an existing
// output file untouched.
int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: mknrr OUT.nrr PROGRAM_ID_HEX IN.nro...\n");
        return 2;
    }
    std::vector<unsigned char> nrr(0x1000, 0);
    const unsigned list = 0x350;
    unsigned count = (unsigned)(argc - 3);
    // Digests take 32 bytes each from 0x350, so 101 fit (848 + 3232 = 4080 of 4096) and a 102nd
    // would end at 4112, past the buffer.
    if (list + 32 * count > nrr.size()) {
        fprintf(stderr, "mknrr: too many modules for one page\n");
        return 1;
    }
    unsigned long long id = strtoull(argv[2], nullptr, 16);
    unsigned size = (unsigned)nrr.size();
    memcpy(&nrr[0], "NRR0", 4);
    memcpy(&nrr[0x330], &id, 8);
    memcpy(&nrr[0x338], &size, 4);
    memcpy(&nrr[0x340], &list, 4);
    memcpy(&nrr[0x344], &count, 4);
    for (unsigned i = 0; i < count; i++) {
        FILE *f = fopen(argv[3 + i], "rb");
        if (!f) {
            fprintf(stderr, "mknrr: cannot open %s\n", argv[3 + i]);
            return 1;
        }
        std::vector<unsigned char> d;
        unsigned char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            d.insert(d.end(), buf, buf + n);
        fclose(f);
        unsigned len = 0;
        // Writes straight into the module's slot: the second input's digest starts at 0x370.
        EVP_Digest(d.data(), d.size(), &nrr[list + 32 * i], &len, EVP_sha256(), nullptr);
    }
    FILE *o = fopen(argv[1], "wb");
    // fclose flushes buffered bytes, so its result must be checked too.
    if (!o || fwrite(nrr.data(), 1, nrr.size(), o) != nrr.size() || fclose(o) != 0) {
        fprintf(stderr, "mknrr: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
