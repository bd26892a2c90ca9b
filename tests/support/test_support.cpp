/*
 * Gives tests temporary folders, environment changes and mounts that are undone by destructors,
 * and functions that move whole files through memory, hash them or run commands. The tmpfs guard
 * uses the folder guard for its mount point, so its unmounting has to come before that folder is
 * removed. A folder that cannot be made or a file that cannot be opened for reading throws,
 * whereas a failed mount is kept as text for the test to ask about. Errors during clean-up are
 * ignored.
 */
#include "test_support.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace quillfern::test {

fs::path realFixture(const std::string& relative)
{
    const char* env = std::getenv("QUILLFERN_FIXTURES_DIR");
    // An empty variable counts as unset and gives the built-in folder. `relative` must not start
    // with a slash, because the / operator would then drop the base.
    fs::path base = env && *env ? fs::path(env) : fs::path(QUILLFERN_DEFAULT_FIXTURES);
    return base / relative;
}

TempDir::TempDir()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qf-XXXXXX";
    // mkdtemp() writes the chosen name over the six X's, so it needs a writable buffer with its
    // own closing NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // Errors go into `ec`, as an exception that left this destructor would end the test program.
    std::error_code ec;
    // Make read-only folders made by tests removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The rights are added before the iterator steps into the folder, so one without read
        // permission can still be entered. is_directory() follows links; without the symlink test
        // the rights of a folder outside the tree could be changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name)
{
    // Copied into a string before the change, since setenv() and unsetenv() can invalidate the
    // pointer from getenv(). An empty `old_` means the variable was not set, which differs from
    // set to "".
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

SmallTmpfs::SmallTmpfs(unsigned mebibytes)
{
    const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0700";
    // Failure does not throw: the error text doubles as the flag that mounted() reads, so a test
    // can check it and decide what to do.
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        failure_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
}

SmallTmpfs::~SmallTmpfs()
{
    // This body runs before `dir_` is destroyed, so the folder is a plain one again when TempDir
    // removes it. MNT_DETACH takes the mount off the path even while a file on it is open.
    if (mounted())
        ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::vector<std::uint8_t> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    writeFile(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> patternBytes(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(size);
    // The standard fixes the output of mt19937, so a seed gives the same bytes everywhere. One
    // draw is used per byte, which makes a shorter result the beginning of a longer one with the
    // same seed.
    std::mt19937 rng(seed);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

std::string sha256OfFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually fails for want of a full buffer but has still delivered bytes. A
        // file of 1.5 MiB comes as 1,048,576 and then 524,288 bytes, and gcount() tells the second
        // length.
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md.data(), &len);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first, with zeros kept: byte 0x0A becomes "0a", so the result has 64
        // characters.
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::string runCommand(const std::string& command, int* exitCode)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed");
    std::array<char, 4096> buf{};
    size_t n = 0;
    // Reads to the end before pclose() waits, or a command with much output could block on a full
    // pipe. Standard error is not captured unless the command redirects it.
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0)
        out.append(buf.data(), n);
    int status = pclose(pipe);
    if (exitCode)
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int openDescriptorCount()
{
    int count = 0;
    std::error_code ec;
    // The iterator's own descriptor is in the listing too, so compare two counts instead of
    // relying on one.
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    return count;
}

} // namespace quillfern::test
