/*
 * Checks SHA-256 over memory and over file ranges, and the size query that takes regular files
 * alone. The running digest is proved against a known text first; the file tests then use
 * in-memory hashing as their reference. Each file test works in its own temporary folder.
 */
#include "quillfern/archive/error.h"
#include "quillfern/archive/sha256.h"

#include "archive_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace quillfern;
using test::describe;

namespace {

// Digest of zero bytes; an empty span and a file range of length 0 must both give it.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace

TEST(Sha256Test, DigestTextAndRunningDigest)
{
    Sha256Hasher hasher;
    const std::string abc = "abc";
    // An empty update must leave the running state alone: the digest below is that of "abc" only.
    updateSHA256(hasher, {});
    updateSHA256(hasher, std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    const Sha256Digest digest = hasher.finalize();
    EXPECT_EQ(sha256Hex(digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto parts = hexByteStrings(digest);
    ASSERT_EQ(parts.size(), 32u);
    EXPECT_EQ(parts[0], "ba");
    EXPECT_EQ(parts[31], "ad");
    EXPECT_EQ(sha256Hex(std::span<const std::uint8_t>()), kEmptyDigest);
}

TEST(Sha256Test, FileRangesAndShortFiles)
{
    test::TempDir dir;
    const auto bytes = test::patternBytes(24 + 1000 + 7);
    const fs::path file = dir / "data.bin";
    test::writeFile(file, bytes);
    // 1031 bytes less the first 24 leaves 1007, so chunks of 100 make ten full ones and a last one
    // of 7.
    std::vector<std::uint8_t> range(bytes.begin() + 24, bytes.end());
    // Whole range in several small chunks (reads shorter than the range loop).
    EXPECT_EQ(fileRangeSHA256Hex(file, 24, range.size(), 100), sha256Hex(range));
    EXPECT_EQ(fileRangeSHA256Hex(file, 0, bytes.size(), kSha256ChunkSize), test::sha256OfFile(file));
    // One byte more than the file holds.
    EXPECT_EQ(describe([&] { fileRangeSHA256Hex(file, 24, range.size() + 1, 64); }),
              "RESOURCE_LENGTH_MISMATCH: The file ended with 1 bytes left to hash.");
    // Length 0 is the empty digest even past the end.
    EXPECT_EQ(fileRangeSHA256Hex(file, 1 << 20, 0, 64), kEmptyDigest);
    // Chunk size is checked before the file is touched.
    EXPECT_EQ(describe([&] { fileRangeSHA256Hex(dir / "missing", 0, 1, 0); }),
              "IO_FAILURE: The SHA-256 chunk size must be positive.");
    // With a valid chunk size the missing file is reached, and it surfaces as a file system
    // exception.
    EXPECT_THROW(fileRangeSHA256Hex(dir / "missing", 0, 1, 64), fs::filesystem_error);
}

TEST(Sha256Test, CancelledHashStopsAndClosesItsDescriptor)
{
    test::TempDir dir;
    const fs::path file = dir / "big.bin";
    test::writeFile(file, test::patternBytes(3 * 4096));
    platform::CancellationSource source;
    source.cancel();
    const int before = test::openDescriptorCount();
    EXPECT_EQ(describe([&] { fileRangeSHA256Hex(file, 0, 3 * 4096, 4096, source.token()); }),
              "OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_EQ(test::openDescriptorCount(), before);
}

TEST(Sha256Test, RegularFileSize)
{
    test::TempDir dir;
    test::writeFile(dir / "f", std::string(1234, 'x'));
    EXPECT_EQ(regularFileSize(dir / "f"), 1234u);
    fs::create_directory(dir / "folder");
    // The link leads to a good 1234-byte file, so following it would give a size where an error is
    // expected.
    fs::create_symlink(dir / "f", dir / "link");
    // A blocking open of a FIFO for reading waits for a writer, so a size check that did this
    // would hang here.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"folder", "link", "fifo"})
        EXPECT_EQ(describe([&] { regularFileSize(dir / name); }),
                  std::string("IO_FAILURE: Expected a regular file at ") + name + ".");
    EXPECT_THROW(regularFileSize(dir / "missing"), fs::filesystem_error);
}
