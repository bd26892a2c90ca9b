#pragma once
// Small helpers shared by the test suites.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::test {

// A folder from the real-device fixtures (photos and movies made by phones).
std::filesystem::path realFixture(const std::string& relative);

// A fresh empty folder below the test's private temporary directory, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable (or removes it, for std::nullopt) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A small tmpfs mounted on a fresh folder, as the RAM-backed runtime folder of a desktop session is;
// unmounted when the object dies. Mounting needs root (as the tests run in CI): when it is not
// possible, mounted() is false and failure() says why.
class SmallTmpfs {
public:
    explicit SmallTmpfs(unsigned mebibytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string failure_;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// Deterministic pseudo-random bytes for payloads.
std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed = 1);
// Lower-case hex SHA-256 of a file, computed independently of the product code (OpenSSL one-shot).
std::string sha256OfFile(const std::filesystem::path& path);
// Runs a shell command and returns its standard output; sets exitCode when given.
std::string runCommand(const std::string& command, int* exitCode = nullptr);
// Number of open file descriptors of this process.
int openDescriptorCount();

} // namespace quillfern::test
