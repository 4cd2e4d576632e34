/* Preloaded into panelhost (LD_PRELOAD) by the outputs table: every fsync
 * and fdatasync of a regular file fails with EIO, as on a disk that fails
 * while the data is flushed; a folder syncs as usual. A file written whole
 * must then keep its old bytes: nothing may be renamed over it before its
 * new bytes are known to be on the disk. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int fails(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int fsync(int fd) {
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_fsync, fd);
}

int fdatasync(int fd) {
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return (int)syscall(SYS_fdatasync, fd);
}
