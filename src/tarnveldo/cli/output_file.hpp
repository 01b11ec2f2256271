#pragma once
// Writing a command's result to the file the user named with -o.

#include <functional>
#include <string>
#include <string_view>

namespace tarnveldo::cli {

// Writes `text` to `path`; "" or "-" is standard output. A new path or an existing regular file
// is replaced at once through a temporary file beside it and a rename (keeping the file's mode and
// owner), so a failed write (a full file system among others) never leaves half a file. A regular
// file with other hard links, or another user's file this process may write, is rewritten in
// place instead, as a shell redirect would, so that the links keep sharing it and its owner and
// group stay: the new content is made whole in memory and the file's new size reserved before
// its first byte is overwritten, so a file system without room for it fails the write with the
// old content intact. A symbolic link is followed, never
// replaced; a FIFO, a character device or a socket is written straight to (`-o /dev/stdout`
// works, `-o /dev/full` fails). A directory is refused, and so is an existing file this process
// may not write (a read-only file, another user's file not writable by others), as a shell
// redirect would refuse it, with nothing written. RuntimeError naming the path and the system's
// reason when anything fails.
void write_output_file(const std::string& text, const std::string& path);

// A result made and written in pieces: calls `emit` with each piece in turn.
using OutputPieces = std::function<void(const std::function<void(std::string_view)>& emit)>;

// As above, for a result too large to hold whole: the pieces go to the file (or the temporary
// file beside it) as they are made.
void write_output_file(const OutputPieces& text, const std::string& path);

}  // namespace tarnveldo::cli
