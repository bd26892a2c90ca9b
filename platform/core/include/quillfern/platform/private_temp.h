#pragma once
// Quillfern's private per-user folders. Nothing of Quillfern writes into the shared /tmp directly.
//
// File data (staged archives and videos, download part files, upload chunks, export and round-trip
// staging) lives ON DISK in the private temporary folder below
// $XDG_CACHE_HOME/quillfern/tmp (~/.cache/quillfern/tmp when unset). Each process keeps its own folder
// there ("p<pid>-<random>"), locked for as long as the process runs; the first use in a process
// removes the folders of processes that no longer run (the application does that as it starts).
//
// The archive viewer's staging folders are kept across runs, beside it, in
// $XDG_CACHE_HOME/quillfern/viewer (viewerStagingRoot()).
//
// $XDG_RUNTIME_DIR is a small RAM-backed file system on a desktop: it holds only sockets and locks,
// in privateRuntimeDirectory().
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillfern::platform {

// Thrown when a folder that must be private is not (a symlink, owned by someone else, not a
// directory, or open to group/other) or cannot be created.
class PrivateDirectoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Makes sure `dir` exists as a private folder: creates it (and missing parents) with mode 0700 when
// absent; an existing one must be a real directory (not a symlink), owned by this user, with no
// group or other permission bits. Throws PrivateDirectoryError otherwise.
void ensurePrivateDirectory(const std::filesystem::path& dir);

// The user's cache folder: $XDG_CACHE_HOME when set and absolute, else $HOME/.cache (the home folder
// of the user database when HOME is not an absolute path). Not created here.
std::filesystem::path userCacheHome();

// The private folder on disk that holds the per-process temporary folders:
// userCacheHome()/quillfern/tmp. Created and checked on every call.
std::filesystem::path privateTempRoot();

// This process's private temporary folder for file data, below privateTempRoot(). The first call for
// a root removes what processes that no longer run left there. Created and checked on every call.
std::filesystem::path privateTempDirectory();

// A subfolder of the private temporary folder (e.g. "QuillfernUploadChunks"), created 0700 and checked.
std::filesystem::path privateTempSubdirectory(const std::string& name);

// The per-user folder that keeps the archive viewer's staging folders across runs:
// userCacheHome()/quillfern/viewer. Created 0700 and checked on every call, as privateTempRoot().
std::filesystem::path viewerStagingRoot();

// The private folder for sockets and locks only: $XDG_RUNTIME_DIR/quillfern when that is set, else
// <TMPDIR or /tmp>/quillfern-<uid>. Created and checked on every call. Never put file data here.
std::filesystem::path privateRuntimeDirectory();

} // namespace quillfern::platform
