// The calling thread's log messages, captured for one test scope.
#pragma once

#include <stdio.h>

#include <string>

#include "common/utilities/log.h"

struct LogCapture {
    FILE *f = tmpfile();
    LogCapture() { tls_log_redirect = f; }
    ~LogCapture()
    {
        tls_log_redirect = nullptr;
        fclose(f);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged so far.
    std::string text()
    {
        fflush(f);
        rewind(f);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        return s;
    }
};
