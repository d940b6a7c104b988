// Diagnostic dumps of the guest's state into the log. A caller that wants a dump in a file
// of its own points the log redirect of its thread at the file around the call.
#pragma once

// The state of every guest thread (level 1).
void kernel_dump_threads(void);
