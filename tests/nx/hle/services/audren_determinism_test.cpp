// Rendering is deterministic: the graph table played by this build of the renderer, by one
// compiled at -O0 and by one under AddressSanitizer and UndefinedBehaviorSanitizer gives
// the same digest for every case (and so does playing it twice here).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "nx/hle/services/audren_fixture.h"

namespace {

// The program's digest lines; whatever else it says (its log, a sanitizer's report) goes
// to *other.
std::vector<std::string> digests_of(const char *program, std::string *other)
{
    std::vector<std::string> lines;
    std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 '") +
                      program + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return lines;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        unsigned long long d;
        char space;
        if (sscanf(line, "%16llx%c", &d, &space) == 2 && space == ' ' && strlen(line) > 17)
            lines.push_back(line);
        else
            *other += line;
    }
    EXPECT_EQ(pclose(p), 0) << program << "\n" << *other;
    return lines;
}

} // namespace

TEST(AudrenDeterminism, EveryBuildRendersTheSameSamples)
{
    std::vector<std::string> here;
    for (const ArCase &c : arcases::all()) {
        ArPlayed a = ar_play(c, ar_region()), b = ar_play(c, ar_region());
        EXPECT_EQ(a.digest, b.digest) << c.name << " played twice";
        char line[512];
        snprintf(line, sizeof line, "%016llx %s\n", (unsigned long long)a.digest, c.name.c_str());
        here.push_back(line);
    }
    for (const char *program : {TROQ_AUDREN_RENDER_O0, TROQ_AUDREN_RENDER_SANITIZED}) {
        SCOPED_TRACE(program);
        std::string other;
        std::vector<std::string> there = digests_of(program, &other);
        ASSERT_EQ(there.size(), here.size()) << other;
        for (size_t i = 0; i < here.size(); i++)
            EXPECT_EQ(there[i], here[i]);
    }
}
