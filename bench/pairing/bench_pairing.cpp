// Batch pairing of a folder of photo/video pairs by their embedded content identifiers, measured
// against `exiftool -fast -ContentIdentifier -r` over the same folder in the same run.
//   bench_pairing [pairs] [movie MiB]   (defaults 5000 and 4: 10,000 files)
// The folder is generated below the private temporary folder and removed at the end. Movies keep
// their media data first and the movie box last, as phones write them; the media data is sparse.
#include "../bench_goals.h"
#include "quillfern/livephoto/finder_pairing.h"
#include "quillfern/platform/posix_file.h"
#include "quillfern/platform/private_temp.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quillfern;

namespace {

// The put helpers append the low byte first, for the TIFF block that exifBlock declares
// little-endian: 0x8769 becomes the bytes 69 87.
void put16le(std::string& s, std::uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void put32le(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// High byte first, the order used by movie boxes and by the maker note. The shift binds tighter
// than the mask, so 0x01020304 gives 01 02 03 04.
std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v & 0xFF)};
}
// The size field counts its own four bytes and the four of the type, hence the 8: a 4-byte payload
// gives a size of 12. `type` must be exactly four characters. Nested boxes are built from the
// inside out, so each outer size already covers its children.
std::string box(const std::string& type, const std::string& payload)
{
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

// A big-endian ("MM") directory with a single text entry, tag 0x0011, inside an otherwise
// little-endian Exif block.
std::string appleMakerNote(const std::string& identifier)
{
    const std::string value = identifier + '\0';
    // The explicit lengths here and below keep the embedded zero bytes, at which a plain C string
    // would end.
    std::string note("Apple iOS\0\0\x01MM", 14);
    note += std::string("\0\1", 2); // one entry
    // The value's offset counts from the start of the note, not of the TIFF block: 14 header + 2
    // count + 12 entry + 4 next-directory bytes = 32. The length includes the closing zero, so a
    // 36-character identifier is stored as 37 bytes.
    note += std::string("\0\x11\0\2", 4) + be32(static_cast<std::uint32_t>(value.size())) + be32(14 + 2 + 12 + 4);
    note += std::string(4, '\0');
    return note + value;
}

// A little-endian Exif block: IFD0 pointing at the Exif IFD with the capture date, its offset and
// the maker note.
std::string exifBlock(const std::string& identifier)
{
    struct Entry {
        std::uint16_t tag, type;
        std::string value;
    };
    // The entries stand in ascending tag order, as TIFF requires. Each value is longer than four
    // bytes and so goes through an offset; one of four bytes or fewer would have to sit in the
    // entry itself.
    const std::vector<Entry> exifEntries{{0x9003, 2, std::string("2023:06:01 12:00:00") + '\0'},
                                         {0x9011, 2, std::string("+02:00") + '\0'},
                                         {0x927C, 7, appleMakerNote(identifier)}};
    std::string tiff("II*\0", 4);
    put32le(tiff, 8);
    // IFD0: one entry, the Exif IFD pointer.
    const std::uint32_t exifIfd = 8 + 2 + 12 + 4;
    put16le(tiff, 1);
    put16le(tiff, 0x8769);
    put16le(tiff, 4);
    put32le(tiff, 1);
    put32le(tiff, exifIfd);
    put32le(tiff, 0);
    // The values start right behind the Exif IFD: 26 + 2 + 3 * 12 + 4 = 68. The date (20 bytes)
    // lands at 68, the time offset (7 bytes, padded to 8) at 88 and the maker note at 96.
    std::uint32_t data = exifIfd + 2 + 12 * static_cast<std::uint32_t>(exifEntries.size()) + 4;
    std::string values;
    put16le(tiff, static_cast<std::uint16_t>(exifEntries.size()));
    for (const auto& e : exifEntries) {
        put16le(tiff, e.tag);
        put16le(tiff, e.type);
        put32le(tiff, static_cast<std::uint32_t>(e.value.size()));
        put32le(tiff, data + static_cast<std::uint32_t>(values.size()));
        values += e.value;
        // Padding keeps the next offset even; the entry above has already recorded the unpadded
        // length.
        if (values.size() % 2)
            values += '\0';
    }
    put32le(tiff, 0);
    return std::string("Exif\0\0", 6) + tiff + values;
}

std::string jpegWithExif(const std::string& encoded, const std::string& identifier)
{
    const std::string app1 = exifBlock(identifier);
    // The segment length counts its own two bytes but not the marker, and must fit in 16 bits.
    const std::size_t length = app1.size() + 2;
    std::string out("\xFF\xD8\xFF\xE1", 4);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
    out += app1;
    return out + encoded.substr(2); // the encoded image after its start-of-image marker
}

void writeAll(const fs::path& path, const std::string& bytes)
{
    std::error_code ec;
    platform::UniqueFd fd = platform::createExclusive(path, ec);
    if (!fd || !platform::writeFully(fd.get(), bytes.data(), bytes.size(), ec))
        throw fs::filesystem_error("write", path, ec);
}

// ftyp, a sparse media data box of `mediaBytes`, then the movie box with the metadata keys.
void writeMovie(const fs::path& path, const std::string& identifier, std::uint64_t mediaBytes)
{
    const std::string keys = "mdta";
    const std::string idKey = "com.apple.quicktime.content.identifier";
    const std::string dateKey = "com.apple.quicktime.creationdate";
    // Each key entry's size covers its own four bytes, the four of the "mdta" namespace and the
    // name, hence the + 8.
    const std::string keysBox = box("keys", be32(0) + be32(2) + be32(static_cast<std::uint32_t>(idKey.size() + 8)) + keys
                                                + idKey + be32(static_cast<std::uint32_t>(dateKey.size() + 8)) + keys
                                                + dateKey);
    const auto data = [](const std::string& v) { return box("data", be32(1) + be32(0) + v); };
    // The item types are not names but 1-based positions in the keys box: 1 is the identifier, 2
    // the creation date. Reordering the keys means renumbering these.
    const std::string ilst = box("ilst", box(be32(1), data(identifier)) + box(be32(2), data("2023-06-01T12:00:00+0200")));
    const std::string hdlr = box("hdlr", be32(0) + be32(0) + "mdta" + std::string(13, '\0'));
    const std::string moov = box("moov", box("meta", hdlr + keysBox + ilst));
    const std::string ftyp = box("ftyp", std::string("qt  ") + be32(0) + "qt  ");

    std::error_code ec;
    platform::UniqueFd fd = platform::createExclusive(path, ec);
    if (!fd)
        throw fs::filesystem_error("create", path, ec);
    // The box size is a 32-bit field, so the media plus 8 must stay below 4 GiB. For 4 MiB it is
    // 4194304 + 8 = 4194312, which must match the seek below for a reader to land on the movie
    // box.
    const std::string mdatHeader = be32(static_cast<std::uint32_t>(mediaBytes + 8)) + "mdat";
    const std::string head = ftyp + mdatHeader;
    if (!platform::writeFully(fd.get(), head.data(), head.size(), ec))
        throw fs::filesystem_error("write", path, ec);
    // The media data is a hole: the file has its full length without using the disk.
    if (::lseek(fd.get(), static_cast<off_t>(mediaBytes), SEEK_CUR) < 0
        || !platform::writeFully(fd.get(), moov.data(), moov.size(), ec))
        throw fs::filesystem_error("write", path, ec);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Bytes this process has read through read-like calls so far (Linux /proc/self/io "rchar").
unsigned long long bytesReadSoFar()
{
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (!io)
        return 0;
    unsigned long long value = 0;
    char key[32];
    unsigned long long number = 0;
    while (std::fscanf(io, "%31s %llu", key, &number) == 2)
        if (std::string(key) == "rchar:")
            value = number;
    std::fclose(io);
    return value;
}

// This is a high-water mark that never falls, so the figure taken before pairing already includes
// the peak of generating the folder.
long maxResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 5000;
    const std::uint64_t movieMiB = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
    // Text that is not a number also ends here, since atoi turns it into 0.
    if (pairs <= 0)
        return 2;

    // The process id keeps simultaneous runs apart; the removal clears what an earlier run with
    // the same id may have left.
    const fs::path folder = platform::privateTempSubdirectory("bench-pairing") / std::to_string(::getpid());
    fs::remove_all(folder);
    fs::create_directories(folder);

    QImage pixels(64, 48, QImage::Format_RGB32);
    pixels.fill(Qt::darkCyan);
    QByteArray encodedBytes;
    QBuffer buffer(&encodedBytes);
    buffer.open(QIODevice::WriteOnly);
    pixels.save(&buffer, "JPEG");
    const std::string encoded(encodedBytes.constData(), static_cast<std::size_t>(encodedBytes.size()));

    char name[64];
    char identifier[64];
    for (int i = 0; i < pairs; ++i) {
        // Photo and movie of a pair share this identifier. The odd multiplier wraps modulo 2^32
        // and scatters the prefixes, so identifier order does not follow name order: pair 1 gets
        // 9E3779B1, pair 2 gets 3C6EF362.
        std::snprintf(identifier, sizeof identifier, "%08X-0000-4000-8000-%012d", i * 2654435761u, i);
        std::snprintf(name, sizeof name, "IMG_%05d.JPG", i);
        writeAll(folder / name, jpegWithExif(encoded, identifier));
        std::snprintf(name, sizeof name, "IMG_%05d.MOV", i);
        writeMovie(folder / name, identifier, movieMiB << 20);
    }
    std::printf("folder: %d photos + %d movies of %llu MiB each\n", pairs, pairs,
                static_cast<unsigned long long>(movieMiB));

    const long residentBefore = maxResidentKiB();
    const unsigned long long readBefore = bytesReadSoFar();
    auto start = std::chrono::steady_clock::now();
    const auto files = FinderLivePhotoPairReader::collectMediaFiles({folder});
    const auto batch = FinderLivePhotoPairReader::pairMediaFilesSynchronously(files, FinderPairingMode::metadata);
    const double ours = secondsSince(start);
    const long residentAfter = maxResidentKiB();
    const unsigned long long bytesRead = bytesReadSoFar() - readBefore;
    // A timing counts only if every pair was found without an issue.
    if (static_cast<int>(batch.pairs.size()) != pairs || !batch.issues.empty()) {
        std::fprintf(stderr, "unexpected result: %zu pairs, %zu issues\n", batch.pairs.size(), batch.issues.size());
        fs::remove_all(folder);
        return 1;
    }

    start = std::chrono::steady_clock::now();
    // The measured time includes starting the shell and exiftool; the output is discarded.
    const std::string command = "exiftool -fast -ContentIdentifier -r '" + folder.string() + "' > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    const double exiftool = secondsSince(start);
    fs::remove_all(folder);
    if (status != 0) {
        std::fprintf(stderr, "exiftool failed (%d)\n", status);
        return 1;
    }

    std::printf("batch pairing (metadata): %.3f s for %zu files, %zu pairs\n", ours, files.size(), batch.pairs.size());
    std::printf("exiftool -fast -r:        %.3f s\n", exiftool);
    bench::Goals goals("bench_pairing");
    // For example, 10 s against 0.4 s is 25x and meets the goal.
    goals.judge(exiftool / ours >= 20, "speed-up: %.1fx (at least 20x)", exiftool / ours);
    std::printf("peak resident memory: %ld KiB before, %ld KiB after pairing\n", residentBefore, residentAfter);
    // Set against the movie size, this shows whether pairing skips the media data. One rebuilt
    // photo stands for them all, because the identifiers have equal length.
    std::printf("read by pairing: %.1f KiB per file (movies are %llu MiB, photos %zu bytes)\n",
                bytesRead / 1024.0 / static_cast<double>(files.size()), static_cast<unsigned long long>(movieMiB),
                jpegWithExif(encoded, identifier).size());
    return goals.finish();
}
