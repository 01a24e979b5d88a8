// Whole-file read and atomic whole-file write: the two primitives every state file uses.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t QIX_FILE_READ_MAX = 16777216; // bytes

// The file's length, with a new zero-terminated buffer of length + 1 bytes in *out that the
// caller frees; -1 when the file cannot be opened, is not a regular file, is larger than
// QIX_FILE_READ_MAX, or reading falls short. errno tells why (ENOENT for a missing file).
long qix_file_read(const char *path, char **out);

// Replaces path with the bytes, all or nothing: a uniquely named temporary file beside it
// (created exclusively, so concurrent writers never share one), written, flushed to disk and
// renamed over path, then the directory flushed. mode is a Unix permission word: when it gives
// nothing to group and others (e.g. 0600) the file is private to its owner, otherwise it gets
// mode & 0777. 0, or -1 (errno tells why) with the temporary file removed and the old file
// untouched.
int qix_file_write(const char *path, const void *bytes, size_t len, uint32_t mode);

// Removes from dir the temporary files of qix_file_write whose writing process has ended (a
// crash between creating and renaming one); a live writer's file stays. The number removed, or
// -1 when dir cannot be read.
int qix_file_tmp_sweep(const char *dir);

// 1 when other users (group or others) may read the file, 0 when they may not or it is missing,
// -1 when it cannot be looked at.
int qix_file_exposed(const char *path);
