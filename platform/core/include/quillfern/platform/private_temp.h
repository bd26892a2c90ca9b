#pragma once
// The private per-user temporary folder. Nothing of Quillfern writes into the shared /tmp directly:
// staged files go below $XDG_RUNTIME_DIR/quillfern when that is set, else <TMPDIR or /tmp>/quillfern-<uid>.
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

// The private per-user temporary folder, created and checked on every call.
std::filesystem::path privateTempDirectory();

// A subfolder of the private temporary folder (e.g. "QuillfernKestrumViewer"), created 0700 and checked.
std::filesystem::path privateTempSubdirectory(const std::string& name);

} // namespace quillfern::platform
