// Load time of settings files with many keys (scripts/bench-settings.sh): engine keys under
// [Other] and launcher keys under [Launcher], 10,000 and 100,000 of each. The ratio of the
// two times shows how loading grows: about 10 for linear growth, about 100 for quadratic.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "common/tmp_dir.h"
#include "nx/runtime/settings.h"

// The front end's fallback: no front end in this program.
int backend_ini(const char *, const char *)
{
    return 0;
}
void kiv_save_before_exit(void) {}

static double load_seconds(const std::string &path, int keys, const char *section)
{
    std::string text = std::string("[") + section + "]\n";
    for (int i = 0; i < keys; i++)
        text += "key_" + std::to_string(i) + "=value_" + std::to_string(i) + "\n";
    if (!put_file(path, text)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
    ini_reset();
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    ini_open(path.c_str()); // the start-up read, with the rewrite that follows it
    clock_gettime(CLOCK_MONOTONIC, &b);
    return (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
}

int main()
{
    char templ[] = "/tmp/troq-settings-bench-XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    std::string path = std::string(templ) + "/game.ini";
    printf("%-10s %14s %14s %8s\n", "section", "10,000 keys", "100,000 keys", "ratio");
    for (const char *section : {"Other", "Launcher"}) {
        double small = load_seconds(path, 10000, section);
        double large = load_seconds(path, 100000, section);
        printf("%-10s %12.3f s %12.3f s %8.1f\n", section, small, large, large / small);
    }
    kiv_remove_tree(templ);
    return 0;
}
