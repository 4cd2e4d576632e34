// LD_PRELOAD shim for one coverage test: fstatat() reports the entry named
// by PANELHOST_TEST_FIFO_AS_FILE as a regular file although it is a FIFO,
// as a file swapped for a FIFO between the look and the open would seem.
// What opens it then meets the FIFO itself: the open must not wait for a
// writer, and the check on the open descriptor must refuse it.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

template <class Stat>
int lie(int (*real)(int, const char*, Stat*, int), int dir, const char* path, Stat* st, int flags) {
    const int r = real(dir, path, st, flags);
    const char* name = std::getenv("PANELHOST_TEST_FIFO_AS_FILE");
    if (r != 0 || !name || !path || !S_ISFIFO(st->st_mode)) return r;
    const char* base = std::strrchr(path, '/');
    if (std::strcmp(base ? base + 1 : path, name) == 0) st->st_mode = (st->st_mode & ~S_IFMT) | S_IFREG;
    return r;
}

}  // namespace

extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) {
    using Real = int (*)(int, const char*, struct stat*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatat"));
    return lie(real, dir, path, st, flags);
}

extern "C" int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
    using Real = int (*)(int, const char*, struct stat64*, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fstatat64"));
    return lie(real, dir, path, st, flags);
}
