#include "quillfern/thumbnail/kestrum_quicklook_extractor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern {

namespace {

constexpr std::array<unsigned char, 8> kSignature{'Q', 'F', 'R', 'N', 'K', 'S', 'T', 'M'};

[[noreturn]] void fail(const char* message) { throw KestrumQuickLookError(message); }

[[noreturn]] void failWithErrno(const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), path.string());
}

// Reads until `count` bytes arrived or the data ended.
std::size_t readFully(const ArchiveBytes& archive, std::uint64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t got = archive.readAt(offset + done, out + done, count - done);
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

template <typename T>
T readLittleEndian(const unsigned char* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    }
    return value;
}

std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

// The part of a manifest resource entry this program needs. Every key must be present.
struct ManifestResource {
    std::string role;
    std::string originalFilename;
    std::string uniformTypeIdentifier;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A real manifest nests four levels and holds a few dozen values, the longest of them a file name
// (255 bytes, at most six times that when every byte is written as an escape); these limits (the
// application's own) stop a hostile one of millions of empty objects, brackets or one string of
// megabytes early.
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxValues = 10000;
constexpr std::size_t kMaxStringBytes = 4096;  // as written, escapes and all

// Whether every string of the text (keys too) is at most kMaxStringBytes long as written. The JSON
// library's lexer grows a string a character at a time before the reader below sees it, so one
// string of megabytes costs time and memory that the limits above cannot save: this scan for quotes
// builds nothing and stops at the first string too long. A text that ends inside a short string is
// left to the parser to refuse.
bool stringsWithinLimit(std::string_view text) {
    for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
        const std::size_t start = at + 1;
        // The closing quote is the first one no backslash escapes, looked for as far as a string may reach.
        const std::string_view reach = text.substr(0, start + std::min(kMaxStringBytes, text.size() - start) + 1);
        at = start;
        while ((at = reach.find_first_of("\"\\", at)) != std::string_view::npos && reach[at] == '\\') {
            at += 2;
        }
        if (at >= reach.size()) {
            return reach.size() == text.size() && reach.size() - start <= kMaxStringBytes;
        }
    }
    return true;
}

// A decimal is exact up to 2^53: 10.0 and 1e3 are whole numbers, 2^60 written as 1.15e18 is not.
std::optional<std::uint64_t> wholeNumber(double value) {
    constexpr double exactLimit = 9007199254740992.0;  // 2^53
    if (!std::isfinite(value) || value != std::floor(value) || value < 0 || value > exactLimit) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// Reads the resource table straight from the JSON text without building a document: a manifest of
// up to 16 MiB full of things this program ignores costs neither memory nor much time. The manifest
// must be an object whose "resources" key holds a list of objects; each of them needs the five keys
// with a text or an unsigned integer (any number that is an exact whole number fitting 64 bits) as
// the case may be. Every other key, at any level, is ignored. The first violation, or going past the
// nesting or value limit, stops the parse.
class ResourceTableReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::vector<ManifestResource>> resources;  // the last "resources" list read whole

    bool null() override { return scalar(Kind::other); }
    bool boolean(bool) override { return scalar(Kind::other); }
    bool number_integer(number_integer_t) override { return scalar(Kind::other); }
    bool number_unsigned(number_unsigned_t value) override {
        number_ = value;
        return scalar(Kind::unsignedNumber);
    }
    bool number_float(number_float_t value, const string_t&) override {
        if (const auto whole = wholeNumber(value)) {
            number_ = *whole;
            return scalar(Kind::unsignedNumber);
        }
        return scalar(Kind::other);
    }
    bool string(string_t& value) override {
        text_ = &value;
        return scalar(Kind::text);
    }
    bool binary(binary_t&) override { return false; }  // not produced by the JSON parser

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override {
        --depth_;
        if (depth_ == 2 && inEntry_) {
            inEntry_ = false;
            if (seen_ != kAllFields) {
                return false;
            }
            table_.push_back(std::move(entry_));
        }
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1 && inTable_) {
            inTable_ = false;
            resources = std::move(table_);
        }
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            rootKeyIsResources_ = name == "resources";
        } else if (depth_ == 3 && inEntry_) {
            field_ = fieldNamed(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { text, unsignedNumber, other, object, array };
    enum Field : unsigned { none = 0, role = 1, originalFilename = 2, uniformTypeIdentifier = 4, offset = 8, length = 16 };
    static constexpr unsigned kAllFields = role | originalFilename | uniformTypeIdentifier | offset | length;

    static Field fieldNamed(const std::string& name) {
        if (name == "role") return role;
        if (name == "originalFilename") return originalFilename;
        if (name == "uniformTypeIdentifier") return uniformTypeIdentifier;
        if (name == "offset") return offset;
        if (name == "length") return length;
        return none;
    }

    // Judges a value that starts at the current depth.
    bool accept(Kind kind) {
        switch (depth_) {
        case 0:  // the manifest itself
            return kind == Kind::object;
        case 1:  // a value of the manifest object
            if (!rootKeyIsResources_) {
                return true;
            }
            if (kind != Kind::array) {
                return false;
            }
            inTable_ = true;
            table_.clear();
            return true;
        case 2:  // an entry of the resource list
            if (!inTable_) {
                return true;
            }
            if (kind != Kind::object) {
                return false;
            }
            inEntry_ = true;
            entry_ = ManifestResource();
            seen_ = 0;
            return true;
        case 3:  // a value of a resource entry
            return !inEntry_ || assign(kind);
        default:
            return true;
        }
    }

    bool assign(Kind kind) {
        switch (field_) {
        case none:
            return true;
        case role:
        case originalFilename:
        case uniformTypeIdentifier:
            if (kind != Kind::text) {
                return false;
            }
            (field_ == role ? entry_.role
                            : field_ == originalFilename ? entry_.originalFilename : entry_.uniformTypeIdentifier) =
                std::move(*text_);
            break;
        case offset:
        case length:
            if (kind != Kind::unsignedNumber) {
                return false;
            }
            (field_ == offset ? entry_.offset : entry_.length) = number_;
            break;
        }
        seen_ |= field_;
        return true;
    }

    bool scalar(Kind kind) { return ++values_ <= kMaxValues && accept(kind); }
    bool open(bool object) {
        if (!scalar(object ? Kind::object : Kind::array) || depth_ >= kMaxDepth) {
            return false;
        }
        ++depth_;
        return true;
    }

    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool rootKeyIsResources_ = false;
    bool inTable_ = false;
    bool inEntry_ = false;
    Field field_ = none;
    unsigned seen_ = 0;
    ManifestResource entry_;
    std::vector<ManifestResource> table_;
    string_t* text_ = nullptr;
    std::uint64_t number_ = 0;
};

std::optional<std::vector<ManifestResource>> decodeResources(const std::string& text) {
    // The JSON library takes a NUL byte for the end of its input; the whole region must be JSON.
    if (text.find('\0') != std::string::npos || !stringsWithinLimit(text)) {
        return std::nullopt;
    }
    ResourceTableReader reader;
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) {
        return std::nullopt;
    }
    return std::move(reader.resources);
}

bool startsWith(const unsigned char* head, std::size_t size, std::initializer_list<unsigned char> prefix) {
    return size >= prefix.size() && std::equal(prefix.begin(), prefix.end(), head);
}

std::string fileNameExtension(const std::string& originalFilename) {
    std::string extension = std::filesystem::path(originalFilename).extension().string();
    if (!extension.empty() && extension.front() == '.') {
        extension.erase(0, 1);
    }
    return lowerAscii(extension);
}

} // namespace

KestrumQuickLookError::KestrumQuickLookError(const std::string& message)
    : std::runtime_error("Quillfern thumbnail: " + message), message_(message) {}

std::size_t ArchiveBuffer::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
    if (offset >= size_) {
        return 0;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
    std::memcpy(buffer, data_ + offset, n);
    return n;
}

ArchiveFile::ArchiveFile(const std::filesystem::path& path) : path_(path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        failWithErrno(path);
    }
    // Only a regular file has a size worth reading (a folder has none, a pipe would block the open).
    if (!S_ISREG(info.st_mode) || info.st_size < 0) {
        fail("could not determine archive size");
    }
    if (static_cast<std::uint64_t>(info.st_size) < KestrumQuickLookExtractor::fixedHeaderLength) {
        fail("truncated fixed header");
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        failWithErrno(path);
    }
    // The path may have been swapped for something else between the two looks.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd_);
        fd_ = -1;
        fail("could not determine archive size");
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) {
        ::close(fd_);  // read-only: nothing to lose on a failed close
    }
}

std::size_t ArchiveFile::readAt(std::uint64_t offset, void* buffer, std::size_t count) const {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return 0;
    }
    count = std::min<std::size_t>(count, std::numeric_limits<ssize_t>::max());
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, count, static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            failWithErrno(path_);
        }
    }
}

KestrumPhotoLocation KestrumQuickLookExtractor::locatePhoto(const ArchiveBytes& archive) {
    const std::uint64_t size = archive.size();
    if (size < fixedHeaderLength) {
        fail("truncated fixed header");
    }
    std::array<unsigned char, fixedHeaderLength> header{};
    if (readFully(archive, 0, header.data(), header.size()) < header.size()) {
        fail("truncated fixed header");
    }
    if (!std::equal(kSignature.begin(), kSignature.end(), header.begin())) {
        fail("invalid magic");
    }
    // The minor version (bytes 10 and 11) does not matter here.
    const auto majorVersion = readLittleEndian<std::uint16_t>(header.data() + 8);
    const auto flags = readLittleEndian<std::uint32_t>(header.data() + 12);
    const auto manifestLength = readLittleEndian<std::uint64_t>(header.data() + 16);
    if (majorVersion != supportedMajorVersion) {
        throw KestrumQuickLookError("unsupported major version " + std::to_string(majorVersion));
    }
    if (flags != 0) {
        throw KestrumQuickLookError("unsupported header flags " + std::to_string(flags));
    }
    if (((manifestLength - 1) >> 24) != 0) {  // 0, or more than 16 MiB
        fail("unreasonable manifest length");
    }
    if (size < fixedHeaderLength + manifestLength) {
        fail("manifest extends beyond file");
    }
    std::string manifest(static_cast<std::size_t>(manifestLength), '\0');
    if (readFully(archive, fixedHeaderLength, manifest.data(), manifest.size()) < manifest.size()) {
        fail("truncated manifest");
    }
    const auto resources = decodeResources(manifest);
    manifest = std::string();
    if (!resources) {
        fail("invalid manifest JSON");
    }
    const auto photo = std::find_if(resources->begin(), resources->end(),
                                    [](const ManifestResource& r) { return r.role == "photo"; });
    if (photo == resources->end()) {
        fail("photo resource is missing");
    }
    if (photo->length == 0 || photo->originalFilename.empty()) {
        fail("invalid photo resource");
    }
    const std::uint64_t payloadStart = fixedHeaderLength + manifestLength;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (__builtin_add_overflow(payloadStart, photo->offset, &start) ||
        __builtin_add_overflow(start, photo->length, &end) || end > size) {
        fail("photo payload is out of bounds");
    }
    KestrumPhotoLocation location;
    location.start = start;
    location.length = photo->length;
    location.extension =
        stagingImageExtension(archive, start, photo->length, photo->originalFilename, photo->uniformTypeIdentifier);
    return location;
}

std::string KestrumQuickLookExtractor::stagingImageExtension(const ArchiveBytes& archive, std::uint64_t start,
                                                             std::uint64_t length, const std::string& originalFilename,
                                                             const std::string& uniformTypeIdentifier) {
    std::array<unsigned char, sniffingWindow> head{};
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), length));
    const std::size_t n = readFully(archive, start, head.data(), wanted);
    const unsigned char* h = head.data();

    if (startsWith(h, n, {0xFF, 0xD8, 0xFF})) {
        return "jpg";
    }
    if (startsWith(h, n, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) {
        return "png";
    }
    if (startsWith(h, n, {0x49, 0x49, 0x2A, 0x00}) || startsWith(h, n, {0x4D, 0x4D, 0x00, 0x2A})) {
        return "tif";
    }
    if (n >= 12 && std::memcmp(h + 4, "ftyp", 4) == 0) {
        const std::string brand = lowerAscii(std::string(reinterpret_cast<const char*>(h + 8), 4));
        for (const char* candidate : {"heic", "heix", "hevc", "hevx", "mif1", "msf1"}) {
            if (brand == candidate) {
                return "heic";
            }
        }
        if (brand == "avif" || brand == "avis") {
            return "avif";
        }
    }
    if (std::string fromName = fileNameExtension(originalFilename); !fromName.empty()) {
        return fromName;
    }
    const std::string type = lowerAscii(uniformTypeIdentifier);
    if (type.find("jpeg") != std::string::npos || type.find("jpg") != std::string::npos) {
        return "jpg";
    }
    if (type.find("png") != std::string::npos) {
        return "png";
    }
    if (type.find("heic") != std::string::npos || type.find("heif") != std::string::npos) {
        return "heic";
    }
    return "img";
}

} // namespace quillfern
