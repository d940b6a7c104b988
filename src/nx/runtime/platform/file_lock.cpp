// File locks with flock (see file_lock.h).
#include "nx/runtime/platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int plat_lock_file(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A signal interrupted the call, which says nothing about the lock, so it is tried again.
        if (errno == EINTR)
            continue;
        // close may change errno, and the caller needs flock's value to recognise a held lock.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void plat_unlock_file(int fd)
{
    if (fd < 0)
        return;
    flock(fd, LOCK_UN);
    close(fd);
}
