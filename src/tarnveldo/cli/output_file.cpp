#include "tarnveldo/cli/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "tarnveldo/core/errors.hpp"

namespace tarnveldo::cli {

namespace {

[[noreturn]] void fail(const std::string& path, int error) {
  throw RuntimeError("could not write " + path + ": " + std::strerror(error));
}

// Writes all of `text` to `fd`, retrying short writes and interruptions; the errno on failure.
int write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes every piece to `fd`; after a failure the remaining pieces are made but not written.
int write_all(int fd, const OutputPieces& pieces) {
  int error = 0;
  pieces([&](std::string_view piece) {
    if (error == 0) error = write_all(fd, piece);
  });
  return error;
}

// Opens `path` (following symbolic links) and writes to it in place.
void write_in_place(const OutputPieces& text, const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
  if (fd < 0) fail(path, errno);
  int error = write_all(fd, text);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error) fail(path, error);
}

// Writes a temporary file beside `target` and renames it over it.
void replace_atomically(const OutputPieces& text, const std::string& path, const std::filesystem::path& target,
                        const struct stat* existing) {
  std::filesystem::path temp = target;
  temp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) fail(path, errno);
  int error = write_all(fd, text);
  if (error == 0 && existing) {
    // The replacement keeps the file's permissions, and its owner when this process may set it.
    if (::fchmod(fd, existing->st_mode & 07777) != 0) error = errno;
    if (error == 0 && ::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      // Not allowed to give the file away: it is ours now, as with any other write.
    }
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    fail(path, error);
  }
}

}  // namespace

void write_output_file(const std::string& text, const std::string& path) {
  write_output_file([&text](const std::function<void(std::string_view)>& emit) { emit(text); }, path);
}

void write_output_file(const OutputPieces& text, const std::string& path) {
  if (path.empty() || path == "-") {
    text([](std::string_view piece) { std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
    std::cout.flush();
    if (!std::cout) throw RuntimeError("could not write the results to standard output");
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(path, errno);
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0) {
      // A dangling symbolic link: create the file it points to.
      write_in_place(text, path, O_CREAT | O_TRUNC);
      return;
    }
    replace_atomically(text, path, path, nullptr);
    return;
  }
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    write_in_place(text, path, 0);  // FIFO, character device, socket
    return;
  }
  if (st.st_nlink > 1) {
    write_in_place(text, path, O_TRUNC);
    return;
  }
  // The file itself, even when reached through symbolic links, so that the links stay.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) fail(path, ec.value());
  // Renaming over a file takes only the folder's permission; writing it, as a shell redirect
  // does, takes the file's own. A file this process may not write is left as it is.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(path, errno);
  replace_atomically(text, path, target, &st);
}

}  // namespace tarnveldo::cli
