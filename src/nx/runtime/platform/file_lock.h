// Exclusive locks held on a file for as long as a descriptor stays open: the lock goes when
// the descriptor is closed or the process ends, however it ends, so a crashed holder never
// leaves a lock behind.
#pragma once

// The open descriptor holding the lock on path (the file is created, mode 0600, and is not
// passed to child processes), or -1 with errno: EWOULDBLOCK when another holder has it.
int plat_lock_file(const char *path);
void plat_unlock_file(int fd);
