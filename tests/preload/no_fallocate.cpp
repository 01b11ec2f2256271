// Preloaded into a program (LD_PRELOAD), makes it run as on a file system without fallocate
// (NFSv3, many FUSE file systems): every form of the call fails with "Operation not supported".

#include <fcntl.h>

#include <cerrno>

extern "C" {

int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int fallocate64(int, int, off64_t, off64_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int posix_fallocate(int, off_t, off_t) { return EOPNOTSUPP; }

int posix_fallocate64(int, off64_t, off64_t) { return EOPNOTSUPP; }

}  // extern "C"
