#include "tarnveldo/cli/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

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

// Reserves room for the first `size` bytes of `fd`, a file of `old_size` bytes, before any of
// its bytes is overwritten; the errno on failure. A file system without fallocate (NFSv3, many
// FUSE ones) gets the part of `content` past the old end written and flushed instead, which
// finds out the same way whether there is room (and room within the user's quota).
int reserve(int fd, std::string_view content, off_t old_size) {
  const auto size = static_cast<off_t>(content.size());
  int result;
  while ((result = ::fallocate(fd, 0, 0, size)) != 0 && errno == EINTR) {
  }
  if (result == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS) return errno;
  for (off_t at = old_size; at < size;) {
    const ssize_t n = ::pwrite(fd, content.data() + at, static_cast<std::size_t>(size - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    at += n;
  }
  return size > old_size && ::fdatasync(fd) != 0 ? errno : 0;
}

// Rewrites the regular file `target` in place with `content`, so that the file itself (its
// inode: every hard link of it, its owner and group) stays, as with a shell redirect. The new
// size is reserved before the first byte is overwritten, so a file system without room for it
// fails the write with the old content as it was. The file is opened for writing only: a file
// the user may write but not read is rewritten too. The errno on failure.
int rewrite_in_place(const std::filesystem::path& target, std::string_view content) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  struct stat old {};
  const auto size = static_cast<off_t>(content.size());
  if (::fstat(fd, &old) != 0) {
    error = errno;
  } else if (size > 0 && (error = reserve(fd, content, old.st_size)) != 0) {
    // A reservation that failed part-way may have lengthened the file: its old length comes
    // back (the old bytes themselves are never touched by it).
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size != old.st_size && ::ftruncate(fd, old.st_size) != 0) {
      // Only what was reserved past the old content could stay.
    }
  } else {
    // Written from the start: the reservation leaves the file offset where open put it.
    error = write_all(fd, content);
    if (error == 0 && ::ftruncate(fd, size) != 0) error = errno;
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// True when this process may give a file the owner and group of `existing` (root, or the file's
// owner in the file's group), so that a replacement renamed over it keeps them.
bool may_keep_owner(const struct stat& existing) {
  if (::geteuid() == 0) return true;
  if (existing.st_uid != ::geteuid()) return false;
  if (existing.st_gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, existing.st_gid) != groups.begin() + got;
}

// The new content under a temporary name beside the target (on its file system), renamed over
// the target once written in full. Removed when dropped unless renamed.
class BesideFile {
 public:
  explicit BesideFile(const std::filesystem::path& target) : name_(target) {
    name_ += ".tmp-" + std::to_string(::getpid());
  }
  ~BesideFile() { drop(); }
  BesideFile(const BesideFile&) = delete;
  BesideFile& operator=(const BesideFile&) = delete;

  // Creates the file and writes every piece; the errno on failure.
  int write(const OutputPieces& text) {
    fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      int error = errno;
      name_.clear();  // not ours to remove
      return error;
    }
    return write_all(fd_, text);
  }

  // Gives the file the permissions of `existing`, and its owner and group; `owner_kept` says
  // whether this process was allowed to set them.
  int take_over(const struct stat& existing, bool& owner_kept) {
    if (::fchmod(fd_, existing.st_mode & 07777) != 0) return errno;
    owner_kept = ::fchown(fd_, existing.st_uid, existing.st_gid) == 0;
    return 0;
  }

  // What was written; the errno on failure.
  int read_back(std::string& content) const {
    content.clear();
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return 0;
      content.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

  // Closes the file and renames it over `target`; the errno on failure.
  int rename_over(const std::filesystem::path& target) {
    int error = ::close(fd_) != 0 && errno != EINTR ? errno : 0;
    fd_ = -1;
    if (error == 0 && ::rename(name_.c_str(), target.c_str()) != 0) error = errno;
    if (error == 0) name_.clear();
    return error;
  }

  // Closes and removes the file.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!name_.empty()) ::unlink(name_.c_str());
    name_.clear();
  }

 private:
  std::filesystem::path name_;
  int fd_ = -1;
};

// Puts the new content in the place of the regular file `target` (`existing` its status; none
// for a new path). Renaming a replacement over a file with other hard links would part it from
// them, and over another user's file would make it ours: those are rewritten in place
// (rewrite_in_place), the content held in memory meanwhile. Any other file is replaced by a
// rename once the content is written in full beside it, keeping its permissions and owner.
void replace_safely(const OutputPieces& text, const std::string& path, const std::filesystem::path& target,
                    const struct stat* existing) {
  if (existing && (existing->st_nlink > 1 || !may_keep_owner(*existing))) {
    std::string content;
    text([&content](std::string_view piece) { content.append(piece); });
    if (int error = rewrite_in_place(target, content)) fail(path, error);
    return;
  }
  BesideFile beside(target);
  int error = beside.write(text);
  if (error) fail(path, error);
  bool owner_kept = true;
  if (existing && (error = beside.take_over(*existing, owner_kept)) != 0) fail(path, error);
  if (!owner_kept) {
    // Refused after all (root without the right to change owners, say): in place instead.
    std::string content;
    if ((error = beside.read_back(content)) != 0) fail(path, error);
    beside.drop();
    if ((error = rewrite_in_place(target, content)) != 0) fail(path, error);
    return;
  }
  if ((error = beside.rename_over(target)) != 0) fail(path, error);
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
    replace_safely(text, path, path, nullptr);
    return;
  }
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    write_in_place(text, path, 0);  // FIFO, character device, socket
    return;
  }
  // The file itself, even when reached through symbolic links, so that the links stay.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) fail(path, ec.value());
  // Renaming over a file takes only the folder's permission; writing it, as a shell redirect
  // does, takes the file's own. A file this process may not write is left as it is.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail(path, errno);
  replace_safely(text, path, target, &st);
}

}  // namespace tarnveldo::cli
