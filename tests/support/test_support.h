#pragma once
// Small helpers shared by the test suites.
#include <cstdint>
#include <filesystem>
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
