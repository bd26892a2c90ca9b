/*
 * Builds the inputs of the pairing tests and reads identifiers back with exiftool as a second
 * opinion. The byte builders return strings that nest, from data boxes through ilst items and a
 * meta box up to a whole movie, with each outer box computing its size from the finished payload.
 * Photos and movies made by outside tools go through run(), which turns a failing command into an
 * exception so that a test does not go on with a broken fixture.
 */
#include "pairing_fixtures.h"

#include "test_support.h"

#include <QImage>

#include <stdexcept>
#include <sstream>

namespace quillfern::test {

namespace {

void put16(std::string& out, std::uint16_t v, bool big)
{
    if (big) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
    } else {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    }
}

void put32(std::string& out, std::uint32_t v, bool big)
{
    for (int i = 0; i < 4; ++i) {
        // Big-endian takes the shifts 24, 16, 8, 0 and little-endian 0, 8, 16, 24, so 0x01020304
        // comes out as 01 02 03 04 or 04 03 02 01.
        const int shift = big ? 24 - 8 * i : 8 * i;
        out += static_cast<char>((v >> shift) & 0xFF);
    }
}

std::string be32(std::uint32_t v)
{
    std::string out;
    put32(out, v, true);
    return out;
}

void run(const std::string& command)
{
    int code = 0;
    // Standard error is merged into the captured output, so the exception text carries the tool's
    // own message.
    const std::string output = runCommand(command + " 2>&1", &code);
    if (code != 0)
        throw std::runtime_error("fixture command failed: " + command + "\n" + output);
}

} // namespace

std::vector<std::uint8_t> makerNote(const std::string& byteOrder, const std::vector<MakerNoteEntry>& entries)
{
    const bool big = byteOrder == "MM";
    // The explicit length keeps the closing NUL, which a plain literal conversion would drop.
    std::string note("Apple iOS\0", 10);
    // The version is written big-endian whatever the byte order, since the order mark only comes
    // after it.
    put16(note, 1, true);
    note += byteOrder;
    put16(note, static_cast<std::uint16_t>(entries.size()), big);
    // Offsets count from the note start: 14 header bytes, a 2-byte entry count, 12 bytes per entry
    // and a 4-byte next-IFD field. With one entry the first long value therefore lands at 32, with
    // two at 44.
    std::size_t dataOffset = 14 + 2 + 12 * entries.size() + 4;
    std::string data;
    for (const auto& e : entries) {
        put16(note, e.tag, big);
        put16(note, e.type, big);
        // An explicit count replaces only the number written here. Whether the value is stored
        // inline still depends on its real size, so a test can declare a count that does not match
        // the bytes.
        put32(note, e.count.value_or(static_cast<std::uint32_t>(e.value.size())), big);
        if (e.value.size() <= 4) {
            std::string inline4 = e.value;
            inline4.resize(4, '\0');
            note += inline4;
        } else {
            // Long values are packed without padding, so data.size() before the append is this
            // value's distance from the start of the data area.
            put32(note, static_cast<std::uint32_t>(dataOffset + data.size()), big);
            data += e.value;
        }
    }
    note += std::string(4, '\0');
    note += data;
    return {note.begin(), note.end()};
}

std::string box(const std::string& type, const std::string& payload)
{
    // The size field counts its own 4 bytes and the 4-byte type, so a 4-byte payload gives 12. The
    // type must be exactly four bytes long.
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

std::string box64(const std::string& type, const std::string& payload)
{
    // A 32-bit size of 1 announces that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    const std::uint64_t size = payload.size() + 16;
    return be32(1) + type + be32(static_cast<std::uint32_t>(size >> 32)) + be32(static_cast<std::uint32_t>(size))
        + payload;
}

std::string keysBox(const std::vector<std::string>& keys, const std::string& nameSpace)
{
    // Four zero bytes of version and flags, then the number of keys. Each key entry's size
    // includes its 4-byte size and 4-byte namespace.
    std::string payload = be32(0) + be32(static_cast<std::uint32_t>(keys.size()));
    for (const auto& k : keys)
        payload += be32(static_cast<std::uint32_t>(k.size() + 8)) + nameSpace + k;
    return box("keys", payload);
}

std::string dataBox(std::uint32_t wellKnownType, const std::string& value)
{
    return box("data", be32(wellKnownType) + be32(0) + value);
}

std::string ilstItem(std::uint32_t keyIndex, const std::vector<std::string>& dataBoxes)
{
    std::string payload;
    for (const auto& d : dataBoxes)
        payload += d;
    // The item's box type is not text but the binary index of its key in the keys box, counted
    // from 1.
    return box(be32(keyIndex), payload);
}

std::string metaBox(const std::vector<std::string>& keys, const std::vector<std::string>& items, bool withVersion)
{
    std::string list;
    for (const auto& i : items)
        list += i;
    const std::string hdlr = box("hdlr", be32(0) + be32(0) + "mdta" + std::string(12, '\0') + std::string(1, '\0'));
    // The optional version field shifts hdlr by four bytes, so a reader has to tell the two forms
    // apart.
    return box("meta", (withVersion ? be32(0) : std::string()) + hdlr + keysBox(keys) + box("ilst", list));
}

std::string movie(const std::string& moovPayload)
{
    // moov comes before mdat, so a file cut inside mdat still holds its complete metadata.
    return box("ftyp", std::string("qt  ") + be32(0) + "qt  ") + box("moov", moovPayload)
        + box("mdat", std::string(64, '\x55'));
}

std::string utf8(const std::string& text)
{
    return dataBox(1, text);
}

std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // A single quote can't be escaped inside single quotes, so the quoted part is closed, an
        // escaped quote added and a new part opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void makeJpeg(const std::filesystem::path& out, const std::optional<std::vector<std::uint8_t>>& note,
              const std::vector<ExifText>& tags, const std::string& exifByteOrder)
{
    QImage pixels(16, 16, QImage::Format_RGB32);
    pixels.fill(Qt::red);
    if (!pixels.save(QString::fromStdString(out.string()), "JPEG"))
        throw std::runtime_error("could not write " + out.string());
    // exiv2 keeps the byte order of an Exif block it finds, and makes new ones little-endian.
    if (exifByteOrder == "MM")
        run("exiftool -q -overwrite_original -ExifByteOrder=MM -ExifVersion=0232 " + shellQuote(out.string()));
    std::string command = "exiv2";
    if (note) {
        std::ostringstream bytes;
        // The bytes go out as decimal numbers separated by spaces; without the cast they would be
        // streamed as characters.
        for (std::size_t i = 0; i < note->size(); ++i)
            bytes << (i ? " " : "") << unsigned((*note)[i]);
        command += " -M" + shellQuote("set Exif.Photo.MakerNote Undefined " + bytes.str());
    }
    for (const auto& t : tags)
        command += " -M" + shellQuote("set " + t.key + " Ascii " + t.value);
    // With neither a note nor tags there is nothing to set, and exiv2 is not run.
    if (note || !tags.empty())
        run(command + " " + shellQuote(out.string()));
}

void makeHeic(const std::filesystem::path& jpeg, const std::filesystem::path& out)
{
    run("heif-enc -q 30 " + shellQuote(jpeg.string()) + " -o " + shellQuote(out.string()));
}

void makeMovie(const std::filesystem::path& out, const std::optional<std::string>& contentIdentifier,
               const std::optional<std::string>& creationDate)
{
    std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i color=blue:s=16x16:d=0.1 -c:v mpeg4 "
                          "-movflags use_metadata_tags -y";
    if (contentIdentifier)
        command += " -metadata " + shellQuote("com.apple.quicktime.content.identifier=" + *contentIdentifier);
    if (creationDate)
        command += " -metadata " + shellQuote("com.apple.quicktime.creationdate=" + *creationDate);
    run(command + " " + shellQuote(out.string()));
}

std::string exiftoolImageIdentifier(const std::filesystem::path& photo)
{
    std::string out = runCommand("exiftool -s3 -Apple:MediaGroupUUID " + shellQuote(photo.string()));
    // The line end that exiftool prints is stripped so that the result compares equal to a bare
    // identifier.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<std::string> exiftoolMovieIdentifiers(const std::filesystem::path& movie)
{
    std::istringstream lines(runCommand("exiftool -a -G1 -s -Keys:all " + shellQuote(movie.string())));
    std::vector<std::string> values;
    for (std::string line; std::getline(lines, line);) {
        const auto tag = line.find("ContentIdentifier");
        if (tag == std::string::npos)
            continue;
        // The search starts at the tag name, so a colon earlier in the line can't be mistaken for
        // the separator. An empty value is kept as an empty string, which keeps duplicates in
        // their printed order.
        const auto colon = line.find(": ", tag);
        values.push_back(colon == std::string::npos ? std::string() : line.substr(colon + 2));
    }
    return values;
}

} // namespace quillfern::test
