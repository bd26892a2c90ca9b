/*
 * Converts the fixed header and the JSON manifest of an archive to bytes and back. Header fields
 * are written one after another and read at fixed offsets, so both directions must change
 * together. Encoding builds a JSON tree from the structs and dumps it. Decoding has
 * parseManifestJson build a tree within its limits, then walks it with small typed accessors that
 * carry the path of the value being read. Those accessors report trouble by throwing
 * DecodeFailure, which decodeKestrumManifest turns into invalidManifest.
 */
#include "quillfern/archive/manifest.h"

#include "quillfern/archive/error.h"
#include "manifest_json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

namespace quillfern {

using nlohmann::json;

// ---- header ---------------------------------------------------------------------------------

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    // Shifting picks bytes by value, lowest first, whatever the byte order of the machine: 0x0102
    // is appended as 02 01.
    for (int i = 0; i < 2; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendLittleEndian(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::array<std::uint8_t, kKestrumHeaderSize> KestrumHeader::encoded(std::uint16_t majorVersion,
                                                                     std::uint16_t minorVersion, std::uint32_t flags,
                                                                     std::uint64_t manifestLength)
{
    // The argument's type selects the overload and so the width of the field: 2, 2, 4 and 8 bytes
    // after the signature. Giving a parameter another width would shift the fields behind it away
    // from the offsets 8, 10, 12 and 16 that decode reads.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kKestrumHeaderSize);
    appendLittleEndian(bytes, std::span<const std::uint8_t>(kestrumSignature));
    appendLittleEndian(bytes, majorVersion);
    appendLittleEndian(bytes, minorVersion);
    appendLittleEndian(bytes, flags);
    appendLittleEndian(bytes, manifestLength);
    std::array<std::uint8_t, kKestrumHeaderSize> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

KestrumHeader KestrumHeader::decode(std::span<const std::uint8_t> data)
{
    // Must come first, because subspan does not check its range. Bytes after the header are
    // ignored.
    if (data.size() < kKestrumHeaderSize)
        throw QuillfernError::archiveCorrupted("The fixed header is truncated.");
    if (!std::equal(kestrumSignature.begin(), kestrumSignature.end(), data.begin()))
        throw QuillfernError::invalidKestrumMagic();
    KestrumHeader header;
    // The versions, flags and length are returned as read; nothing here judges whether they are
    // supported or plausible.
    header.majorVersion = readLittleEndian<std::uint16_t>(data.subspan(8, 2));
    header.minorVersion = readLittleEndian<std::uint16_t>(data.subspan(10, 2));
    header.flags = readLittleEndian<std::uint32_t>(data.subspan(12, 4));
    header.manifestLength = readLittleEndian<std::uint64_t>(data.subspan(16, 8));
    return header;
}

// ---- roles ----------------------------------------------------------------------------------

std::string_view rawValue(KestrumResourceRole role)
{
    // Whatever is not photo comes out as "pairedVideo", so a further role needs its own case here
    // and in the function below, or it would be written as a video.
    return role == KestrumResourceRole::photo ? "photo" : "pairedVideo";
}

std::optional<KestrumResourceRole> kestrumResourceRoleFromRawValue(std::string_view raw)
{
    // The match is exact: "Photo" gives nothing, and decodeResource then refuses the manifest.
    if (raw == "photo")
        return KestrumResourceRole::photo;
    if (raw == "pairedVideo")
        return KestrumResourceRole::pairedVideo;
    return std::nullopt;
}

// ---- dates ----------------------------------------------------------------------------------

std::string formatKestrumDate(KestrumDate date)
{
    using namespace std::chrono;
    // Rounds down, also before 1970: half a second before the epoch becomes 1969-12-31T23:59:59Z,
    // where cutting towards zero would give midnight of the next day. Fractions of a second are
    // lost, so a date read back can be up to a second earlier.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto day = floor<days>(seconds);
    const year_month_day ymd(day);
    const hh_mm_ss<std::chrono::seconds> tod(seconds - day);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()));
    return text;
}

namespace {

// Reads exactly `count` decimal digits at `pos`; a sign or a space fails. On failure `value` may
// be untouched or hold a partial number, so it may be used only after true.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

std::optional<KestrumDate> parseKestrumDate(std::string_view text)
{
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM / -HH:MM.
    int y, mo, d, h, mi, s;
    // The length test guards the fixed indexes that follow, and 20 is the shortest form, the one
    // ending in Z. Each part is used only once all the tests have passed, since the variables
    // start uninitialised.
    if (text.size() < 20 || !digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-'
        || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':'
        || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    int offsetMinutes = 0;
    // A fraction of a second ends up in this rest, such as ".5Z", and is refused as an unknown
    // zone.
    std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" gives -330, not -300 + 30.
        offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // ok() knows the calendar, so 30 February and month 13 fail here. A leap second written as :60
    // is refused too.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
    // The offset says how far local time is ahead of UTC, so it is subtracted: 12:30:00+02:00 has
    // offset 120 and becomes 10:30:00 UTC.
    return KestrumDate(local - minutes(offsetMinutes));
}

// ---- JSON encoding --------------------------------------------------------------------------

namespace {

json encodeResource(const KestrumManifestResource& r)
{
    // Writes the seven keys decodeResource requires; if one were left out here, decoding the
    // result would fail.
    json j = json::object();
    j["role"] = std::string(rawValue(r.role));
    j["phAssetResourceType"] = r.phAssetResourceType;
    j["originalFilename"] = r.originalFilename;
    j["uniformTypeIdentifier"] = r.uniformTypeIdentifier;
    j["offset"] = r.offset;
    j["length"] = r.length;
    j["sha256"] = r.sha256;
    return j;
}

} // namespace

std::vector<std::uint8_t> encodeKestrumManifest(const KestrumManifest& manifest)
{
    json asset = json::object();
    // A missing date leaves the key out instead of writing null; the decoder takes both as no
    // date.
    if (manifest.asset.creationDate)
        asset["creationDate"] = formatKestrumDate(*manifest.asset.creationDate);
    if (const auto& location = manifest.asset.location) {
        // JSON has no NaN or infinity and the library would write null for them, which numberAt
        // refuses when the manifest is read back.
        if (!std::isfinite(location->latitude) || !std::isfinite(location->longitude))
            throw QuillfernError::invalidManifest(
                "The manifest could not be encoded: the location coordinates must be finite numbers.");
        asset["location"] = json{{"latitude", location->latitude}, {"longitude", location->longitude}};
    }
    json resources = json::array();
    for (const auto& r : manifest.resources)
        resources.push_back(encodeResource(r));
    json root = json::object();
    root["format"] = manifest.format;
    root["version"] = json{{"major", manifest.version.major}, {"minor", manifest.version.minor}};
    root["asset"] = std::move(asset);
    root["resources"] = std::move(resources);

    // nlohmann's object is an ordered std::map: keys come out sorted; "/" is never escaped.
    std::string text;
    try {
        text = root.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        throw QuillfernError::invalidManifest("The manifest could not be encoded: a text is not valid UTF-8.");
    }
    return {text.begin(), text.end()};
}

// ---- JSON decoding --------------------------------------------------------------------------

namespace {

// Carries "path: problem" without a full stop; decodeKestrumManifest adds the prefix and the stop.
struct DecodeFailure {
    std::string text;
};

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw DecodeFailure{path + ": " + what}; }

// A required member. An empty path means the root, so the message names "format" rather than
// ".format". The reference points into `object`, which must outlive it. A null is returned like
// any other value and then fails the type check of the accessor it is given to.
const json& member(const json& object, const std::string& path, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        fail(path.empty() ? key : path + "." + key, "the key is missing");
    return *it;
}

// An optional member: absent and null both mean "no value".
const json* optionalMember(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const json& objectAt(const json& value, const std::string& path)
{
    if (!value.is_object())
        fail(path, "expected an object");
    return value;
}

std::string stringAt(const json& value, const std::string& path)
{
    if (!value.is_string())
        fail(path, "expected a string");
    return value.get<std::string>();
}

double numberAt(const json& value, const std::string& path)
{
    // Whole numbers count as well: 52 and 52.0 both give 52. Only finiteness is checked, so a
    // latitude of 200 passes.
    if (!value.is_number())
        fail(path, "expected a number");
    const double number = value.get<double>();
    if (!std::isfinite(number))
        fail(path, "the number does not fit the field");
    return number;
}

// An unsigned integer no greater than `max`. JSON numbers written with a fraction or exponent are
// accepted only when they are whole and exactly representable; nothing is converted silently.
std::uint64_t unsignedAt(const json& value, const std::string& path, std::uint64_t max)
{
    std::uint64_t result = 0;
    // This test must precede is_number_integer, which is true for unsigned values as well: reading
    // 2^63 as a signed number would make it negative and refuse a valid offset.
    if (value.is_number_unsigned()) {
        result = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        if (v < 0)
            fail(path, "expected an unsigned integer, found a negative number");
        result = static_cast<std::uint64_t>(v);
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        constexpr double exactLimit = 9007199254740992.0; // 2^53
        // The finite test is needed beside floor, since infinity equals its own floor. 1e1 passes
        // as 10, while 1.5 stops here.
        if (!std::isfinite(v) || v != std::floor(v))
            fail(path, "expected an integer, found a number with a fraction");
        if (v < 0)
            fail(path, "expected an unsigned integer, found a negative number");
        // Above 2^53 neighbouring whole numbers share one double, so the value read may not be the
        // one written. An integer too large for 64 bits also arrives as a double and is refused
        // here.
        if (v > exactLimit)
            fail(path, "the number does not fit the field");
        result = static_cast<std::uint64_t>(v);
    } else {
        fail(path, "expected an integer");
    }
    if (result > max)
        fail(path, "the number does not fit the field");
    return result;
}

// Every key is required and the first one that fails ends the decoding; unknown keys are ignored.
// `path` is the place of the resource, such as "resources[1]", so a missing offset is reported as
// "resources[1].offset: the key is missing".
KestrumManifestResource decodeResource(const json& value, const std::string& path)
{
    const json& o = objectAt(value, path);
    KestrumManifestResource r;
    const std::string role = stringAt(member(o, path, "role"), path + ".role");
    const auto parsed = kestrumResourceRoleFromRawValue(role);
    if (!parsed)
        fail(path + ".role", "\"" + role + "\" is not a resource role");
    r.role = *parsed;
    r.phAssetResourceType = stringAt(member(o, path, "phAssetResourceType"), path + ".phAssetResourceType");
    r.originalFilename = stringAt(member(o, path, "originalFilename"), path + ".originalFilename");
    r.uniformTypeIdentifier = stringAt(member(o, path, "uniformTypeIdentifier"), path + ".uniformTypeIdentifier");
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    // Any 64-bit value passes. Offset and length are not compared with the file size or with each
    // other here, and sha256 is taken as plain text without a look at its form.
    r.offset = unsignedAt(member(o, path, "offset"), path + ".offset", u64);
    r.length = unsignedAt(member(o, path, "length"), path + ".length", u64);
    r.sha256 = stringAt(member(o, path, "sha256"), path + ".sha256");
    return r;
}

KestrumManifest decodeRoot(const json& root)
{
    const json& o = objectAt(root, "manifest");
    KestrumManifest m;
    m.format = stringAt(member(o, "", "format"), "format");

    const json& version = objectAt(member(o, "", "version"), "version");
    // The limit 0xffff makes the narrowing cast lossless: 65536 is refused instead of turning into
    // version 0.
    m.version.major = static_cast<std::uint16_t>(unsignedAt(member(version, "version", "major"), "version.major", 0xffff));
    m.version.minor = static_cast<std::uint16_t>(unsignedAt(member(version, "version", "minor"), "version.minor", 0xffff));

    const json& asset = objectAt(member(o, "", "asset"), "asset");
    if (const json* date = optionalMember(asset, "creationDate")) {
        const std::string text = stringAt(*date, "asset.creationDate");
        auto parsed = parseKestrumDate(text);
        // A date that is present but unreadable fails the whole manifest; it is not treated as
        // absent.
        if (!parsed)
            fail("asset.creationDate", "\"" + text + "\" is not an internet date-time");
        m.asset.creationDate = *parsed;
    }
    if (const json* location = optionalMember(asset, "location")) {
        const json& l = objectAt(*location, "asset.location");
        KestrumLocation loc;
        loc.latitude = numberAt(member(l, "asset.location", "latitude"), "asset.location.latitude");
        loc.longitude = numberAt(member(l, "asset.location", "longitude"), "asset.location.longitude");
        m.asset.location = loc;
    }

    const json& resources = member(o, "", "resources");
    if (!resources.is_array())
        fail("resources", "expected an array");
    // Reserves room for at most 16 resources up front, however long the array is; a longer one
    // still decodes, with the vector growing as needed.
    m.resources.reserve(std::min<std::size_t>(resources.size(), 16));
    for (std::size_t i = 0; i < resources.size(); ++i)
        m.resources.push_back(decodeResource(resources[i], "resources[" + std::to_string(i) + "]"));
    return m;
}

} // namespace

KestrumManifest decodeKestrumManifest(std::span<const std::uint8_t> bytes)
{
    static const std::string prefix = "The manifest JSON is invalid: ";
    json root;
    try {
        // Parsing and decoding have separate try blocks because they fail with different types: a
        // refusal of the text as a whole, and a DecodeFailure naming one value.
        root = detail::parseManifestJson(bytes);
    } catch (const detail::ManifestJsonRefusal& refusal) {
        using Reason = detail::ManifestJsonRefusal::Reason;
        switch (refusal.reason) {
        case Reason::tooDeep:
            throw QuillfernError::invalidManifest(prefix + "the data is nested too deeply.");
        case Reason::tooManyValues:
            throw QuillfernError::invalidManifest(prefix + "the data holds too many values.");
        case Reason::stringTooLong:
            throw QuillfernError::invalidManifest(prefix + "the data holds a string longer than "
                                                  + std::to_string(detail::kManifestMaxStringBytes) + " bytes.");
        // Leaves the switch for the throw below it, the only message that uses refusal.byte.
        case Reason::notJson:
            break;
        }
        throw QuillfernError::invalidManifest(prefix + "the data is not valid JSON (byte " + std::to_string(refusal.byte)
                                              + ").");
    }
    try {
        return decodeRoot(root);
    } catch (const DecodeFailure& failure) {
        throw QuillfernError::invalidManifest(prefix + failure.text + ".");
    }
}

} // namespace quillfern
