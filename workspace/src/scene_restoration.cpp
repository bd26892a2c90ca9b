/*
 * Converts scene snapshots and collection routes to JSON text and back. Encoding builds an ordered
 * document and passes it to dump; decoding sends the text through parse, which applies the size
 * limits, and then through small typed readers that each check one value. The readers carry a
 * coding path, so a SceneDecodingError can tell where in the document the problem lies. Both
 * directions share rawValue and caseName for the stored names, so a name changed there also
 * changes which saved texts can be read. The first problem ends the conversion with an exception,
 * and no partial result is returned.
 */
#include "quillfern/workspace/scene_restoration.h"

#include "quillfern/archive/json_limits.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <limits>

namespace quillfern {

namespace {

// Read into a document whose objects are sorted maps: one in insertion order finds each key by
// looking at every key before it, and a map of many thousand keys took minutes to read. Written in
// insertion order, so that the keys come out in the order of the records' fields.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Path = std::vector<SceneDecodingError::PathElement>;

// decodeRoute recognises only the kinds listed here, so a new kind must be added here as well as
// to caseName; otherwise it could be written but not read back.
constexpr std::array<IOSCollectionRoute::Kind, 6> allRouteKinds{
    IOSCollectionRoute::Kind::personalAlbum, IOSCollectionRoute::Kind::sharedAlbum, IOSCollectionRoute::Kind::recent,
    IOSCollectionRoute::Kind::links,         IOSCollectionRoute::Kind::map,         IOSCollectionRoute::Kind::people};

// Searched by iosRestorationSectionFromRawValue; a section missing here would be encoded but
// refused on decoding.
constexpr std::array<IOSRestorationSection, 3> allSections{
    IOSRestorationSection::kestrum, IOSRestorationSection::photos, IOSRestorationSection::collections};

std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::object:
        return "a dictionary";
    default:
        return "a number";
    }
}

// Separates a null value, reported as valueNotFound, from one of the wrong type. An absent key is
// a third case, reported by requireKey. Since this never returns, callers need no return after it.
[[noreturn]] void typeMismatch(const Path& path, const std::string& expected, const Json& found)
{
    if (found.is_null())
        throw SceneDecodingError(SceneDecodingError::Kind::valueNotFound, path,
                                 "Expected " + expected + " value but found null instead.");
    throw SceneDecodingError(SceneDecodingError::Kind::typeMismatch, path,
                             "Expected to decode " + expected + " but found " + describe(found) + " instead.");
}

// Works on a copy, so that sibling values each extend the same unchanged parent path.
Path appended(const Path& path, SceneDecodingError::PathElement element)
{
    Path result = path;
    result.push_back(std::move(element));
    return result;
}

const Json& requireObject(const Json& value, const Path& path)
{
    if (!value.is_object())
        typeMismatch(path, "Dictionary<String, Any>", value);
    return value;
}

// Expects a value already checked by requireObject. The result refers into the document and is
// valid only as long as that document lives. The path in the error is the parent's; the missing
// key appears in the message.
const Json& requireKey(const Json& object, const std::string& key, const Path& path)
{
    auto it = object.find(key);
    if (it == object.end())
        throw SceneDecodingError(SceneDecodingError::Kind::keyNotFound, path,
                                 "No value associated with key \"" + key + "\".");
    return *it;
}

std::string decodeString(const Json& value, const Path& path)
{
    if (!value.is_string())
        typeMismatch(path, "String", value);
    return value.get<std::string>();
}

double decodeDouble(const Json& value, const Path& path)
{
    // Integers pass too, so a stored 3 is read as 3.0.
    if (!value.is_number())
        typeMismatch(path, "Double", value);
    return value.get<double>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, so both forms
// are handled. 5 arrives unsigned and fits; 9223372036854775808 is one above the int64 maximum and
// falls through to dataCorrupted, as does 2.5. A value that is no number at all is a type
// mismatch.
std::int64_t decodeInt(const Json& value, const Path& path)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(v);
    }
    if (value.is_number())
        throw SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, path,
                                 "Parsed JSON number <" + value.dump() + "> does not fit in Int.");
    typeMismatch(path, "Int", value);
}

std::map<std::string, std::string> decodeStringMap(const Json& value, const Path& path)
{
    requireObject(value, path);
    std::map<std::string, std::string> result;
    // The key joins the path, so a number stored under "a" in drafts is reported at drafts, a.
    for (auto it = value.begin(); it != value.end(); ++it)
        result[it.key()] = decodeString(it.value(), appended(path, it.key()));
    return result;
}

// A route is an object whose single recognised key names the kind and whose value holds the
// payload, as in {"sharedAlbum":{"_0":"x"}}. Unrecognised keys are ignored.
IOSCollectionRoute decodeRoute(const Json& value, const Path& path)
{
    requireObject(value, path);
    std::optional<IOSCollectionRoute::Kind> found;
    int recognised = 0;
    for (auto kind : allRouteKinds) {
        if (value.contains(std::string(caseName(kind)))) {
            found = kind;
            ++recognised;
        }
    }
    // {} gives 0 and {"recent":{},"map":{}} gives 2, and both are refused; found is therefore set
    // from here on.
    if (recognised != 1)
        throw SceneDecodingError(SceneDecodingError::Kind::typeMismatch, path,
                                 "Invalid number of keys found, expected one.");
    const std::string key(caseName(*found));
    const Path nestedPath = appended(path, key);
    // Kinds without a payload need an object as well: {"recent":{}} is accepted, {"recent":null}
    // is not.
    const Json& nested = requireObject(value.at(key), nestedPath);
    switch (*found) {
    case IOSCollectionRoute::Kind::personalAlbum:
        return IOSCollectionRoute::personalAlbum(decodeString(requireKey(nested, "_0", nestedPath), appended(nestedPath, "_0")));
    case IOSCollectionRoute::Kind::sharedAlbum:
        return IOSCollectionRoute::sharedAlbum(decodeString(requireKey(nested, "_0", nestedPath), appended(nestedPath, "_0")));
    case IOSCollectionRoute::Kind::recent:
        return IOSCollectionRoute::recent();
    case IOSCollectionRoute::Kind::links:
        return IOSCollectionRoute::links();
    case IOSCollectionRoute::Kind::map:
        return IOSCollectionRoute::map();
    case IOSCollectionRoute::Kind::people:
        return IOSCollectionRoute::people();
    }
    throw SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, path, "Unknown route.");
}

// A snapshot nests four levels; its maps hold a value per album or item the user looked at. A text
// beyond these bounds (brackets nested millions deep, millions of values) is refused by a counting
// pass before any document is built.
constexpr std::size_t kMaxDepth = 512;
constexpr std::size_t kMaxValues = 1000000;

// The limits come first because building the document is what costs memory and stack. Errors found
// here have an empty path, as they concern the text as a whole.
Json parse(std::string_view text)
{
    switch (checkJsonLimits(text, kMaxDepth, kMaxValues).result) {
    case JsonLimitCheck::Result::ok:
        break;
    case JsonLimitCheck::Result::notJson:
        throw SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    case JsonLimitCheck::Result::tooDeep:
        throw SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, {}, "The given data is nested too deeply.");
    case JsonLimitCheck::Result::tooManyValues:
        throw SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, {}, "The given data holds too many values.");
    }
    // With exceptions off the library marks a failed parse as discarded, which is turned into the
    // error type that callers of the decoders already handle.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        throw SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, {}, "The given data was not valid JSON.");
    return value;
}

OrderedJson routeJson(const IOSCollectionRoute& route)
{
    // Made an object explicitly because a default JSON value is null, which decodeRoute would
    // refuse for a kind without a payload.
    OrderedJson nested = OrderedJson::object();
    if (route.hasPayload())
        nested["_0"] = route.payload();
    OrderedJson object = OrderedJson::object();
    object[std::string(caseName(route.kind()))] = std::move(nested);
    return object;
}

// The JSON library writes NaN and infinity as null, which decodeDouble would reject on loading.
// Failing here keeps such an unreadable snapshot from being produced.
double finite(double value, const char* field)
{
    if (!std::isfinite(value))
        throw SceneEncodingError(std::string("Cannot encode the non-finite value of ") + field + " in JSON.");
    return value;
}

std::string dump(const OrderedJson& value)
{
    try {
        // An indent of -1 gives compact text on one line. The strict handler throws on invalid
        // UTF-8 instead of altering the string, and the catch below turns that into a
        // SceneEncodingError.
        return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw SceneEncodingError(std::string("The scene snapshot could not be encoded: ") + e.what());
    }
}

} // namespace

std::string_view rawValue(IOSRestorationSection section)
{
    switch (section) {
    case IOSRestorationSection::kestrum:
        return "kestrum";
    case IOSRestorationSection::photos:
        return "photos";
    case IOSRestorationSection::collections:
        return "collections";
    }
    return "kestrum";
}

// Inverts rawValue by trying each section, so the two cannot disagree. The match is exact:
// "Photos" yields no section.
std::optional<IOSRestorationSection> iosRestorationSectionFromRawValue(std::string_view raw)
{
    for (auto section : allSections) {
        if (rawValue(section) == raw)
            return section;
    }
    return std::nullopt;
}

// These names are the keys of encoded routes, so renaming one makes routes saved under the old
// name undecodable.
std::string_view caseName(IOSCollectionRoute::Kind kind)
{
    switch (kind) {
    case IOSCollectionRoute::Kind::personalAlbum:
        return "personalAlbum";
    case IOSCollectionRoute::Kind::sharedAlbum:
        return "sharedAlbum";
    case IOSCollectionRoute::Kind::recent:
        return "recent";
    case IOSCollectionRoute::Kind::links:
        return "links";
    case IOSCollectionRoute::Kind::map:
        return "map";
    case IOSCollectionRoute::Kind::people:
        return "people";
    }
    return "recent";
}

std::size_t IOSCollectionRoute::hash() const
{
    std::size_t h = std::hash<int>{}(static_cast<int>(kind_));
    // The kind seeds the value that the payload is mixed into, so the same payload under
    // personalAlbum and sharedAlbum normally hashes differently.
    if (hasPayload())
        h ^= std::hash<std::string>{}(payload_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// The base class is initialised first and copies the text; only afterwards is it moved into the
// member, so what() keeps the same message.
SceneDecodingError::SceneDecodingError(Kind kind, std::vector<PathElement> codingPath, std::string debugDescription)
    : std::runtime_error(debugDescription), kind_(kind), codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription))
{
}

std::string encodeCollectionRoute(const IOSCollectionRoute& route)
{
    return dump(routeJson(route));
}

IOSCollectionRoute decodeCollectionRoute(std::string_view json)
{
    return decodeRoute(parse(json), {});
}

// Writes every field except an unset mapRegion, because decodeSceneSnapshot requires all the
// others to be present.
std::string encodeSceneSnapshot(const IOSSceneSnapshot& snapshot)
{
    OrderedJson object = OrderedJson::object();
    object["version"] = snapshot.version;
    object["accountID"] = snapshot.accountID;
    object["section"] = std::string(rawValue(snapshot.section));
    OrderedJson path = OrderedJson::array();
    for (const auto& route : snapshot.collectionPath)
        path.push_back(routeJson(route));
    object["collectionPath"] = std::move(path);
    object["photoSort"] = snapshot.photoSort;
    object["photoFilter"] = snapshot.photoFilter;
    object["photoColumns"] = finite(snapshot.photoColumns, "photoColumns");
    object["gridAnchors"] = snapshot.gridAnchors;
    object["viewedItems"] = snapshot.viewedItems;
    object["drafts"] = snapshot.drafts;
    if (snapshot.mapRegion) {
        OrderedJson region = OrderedJson::array();
        for (double v : *snapshot.mapRegion)
            region.push_back(finite(v, "mapRegion"));
        object["mapRegion"] = std::move(region);
    }
    return dump(object);
}

// Keys it does not know are ignored, and the version is stored without being compared to anything.
IOSSceneSnapshot decodeSceneSnapshot(std::string_view json)
{
    const Json root = parse(json);
    const Path top;
    requireObject(root, top);
    // The explicit reference return type avoids copying whole subtrees; the references stay valid
    // because root lives to the end of the function.
    auto field = [&](const char* key) -> const Json& { return requireKey(root, key, top); };

    IOSSceneSnapshot s;
    s.version = decodeInt(field("version"), {"version"});
    s.accountID = decodeString(field("accountID"), {"accountID"});
    const std::string section = decodeString(field("section"), {"section"});
    const auto parsedSection = iosRestorationSectionFromRawValue(section);
    if (!parsedSection)
        throw SceneDecodingError(SceneDecodingError::Kind::dataCorrupted, {"section"},
                                 "Cannot initialize IOSRestorationSection from invalid String value " + section);
    s.section = *parsedSection;
    const Json& path = field("collectionPath");
    if (!path.is_array())
        typeMismatch({"collectionPath"}, "Array<Any>", path);
    // The index joins the path, so a bad second route is reported under collectionPath, 1.
    for (std::size_t i = 0; i < path.size(); ++i)
        s.collectionPath.push_back(decodeRoute(path[i], {"collectionPath", i}));
    s.photoSort = decodeString(field("photoSort"), {"photoSort"});
    s.photoFilter = decodeString(field("photoFilter"), {"photoFilter"});
    s.photoColumns = decodeDouble(field("photoColumns"), {"photoColumns"});
    s.gridAnchors = decodeStringMap(field("gridAnchors"), {"gridAnchors"});
    s.viewedItems = decodeStringMap(field("viewedItems"), {"viewedItems"});
    s.drafts = decodeStringMap(field("drafts"), {"drafts"});
    // Looked up with find instead of field because it is optional: an absent key and a null both
    // leave the region unset, while an empty array gives a region that is set but empty.
    if (auto it = root.find("mapRegion"); it != root.end() && !it->is_null()) {
        if (!it->is_array())
            typeMismatch({"mapRegion"}, "Array<Any>", *it);
        std::vector<double> region;
        for (std::size_t i = 0; i < it->size(); ++i)
            region.push_back(decodeDouble((*it)[i], {"mapRegion", i}));
        s.mapRegion = std::move(region);
    }
    return s;
}

} // namespace quillfern
