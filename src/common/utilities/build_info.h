// Facts about this build and the host it runs on.
#pragma once

// "TROQRecomp <version> <commit> (<compiler>, Linux x86-64)"; the caller frees it.
char *kiv_build_info(void);
// The commit the build was made from, "unknown" when not recorded; the caller frees it.
char *kiv_build_commit(void);
double kiv_seconds(void); // monotonic
int kiv_cpu_count(void);  // processors this process may run on, at least 1
// Standard output and error of a tool started from a terminal are already that terminal
// here; nothing to reconnect.
void kiv_tool_console(void);
