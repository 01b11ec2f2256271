#pragma once
// Writing a command's result to the file the user named with -o.

#include <functional>
#include <string>
#include <string_view>

namespace tarnveldo::cli {

// Writes `text` to `path`; "" or "-" is standard output. A new path or an existing regular file
// is replaced at once through a temporary file beside it and a rename (keeping the file's mode,
// and its owner where allowed), so a failed write never leaves half a file; a regular file with
// other hard links is rewritten in place so that the links keep sharing it. A symbolic link is
// followed, never replaced; a FIFO, a character device or a socket is written straight to
// (`-o /dev/stdout` works, `-o /dev/full` fails). A directory is refused, and so is an existing
// file this process may not write (a read-only file, another user's file), as a shell redirect
// would refuse it, with nothing written. RuntimeError naming the
// path and the system's reason when anything fails.
void write_output_file(const std::string& text, const std::string& path);

// A result made and written in pieces: calls `emit` with each piece in turn.
using OutputPieces = std::function<void(const std::function<void(std::string_view)>& emit)>;

// As above, for a result too large to hold whole: the pieces go to the file (or the temporary
// file beside it) as they are made.
void write_output_file(const OutputPieces& text, const std::string& path);

}  // namespace tarnveldo::cli
