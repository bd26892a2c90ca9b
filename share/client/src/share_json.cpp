/*
 * Turns JSON replies and stored records into typed values, with limits on nesting depth and value
 * count. Some replies are parsed into a document and read key by key through the required and
 * optional readers; listings go through a SAX reader that builds one array element at a time. The
 * element decoders, such as decodeItem, serve both routes and take one value plus its path. A bad
 * reply throws through fail, naming the path of the offending value, while the record decoders and
 * serverErrorMessage return nullopt instead.
 */
#include "quillfern/share/share_json.h"
#include "quillfern/share/strict_json.h"

#include <cmath>
#include <exception>
#include <functional>

namespace quillfern::corvel_json {

// Always throws, so callers may dereference a result or end a case right after it. With a path the
// text reads like "items"[3]."id": required key is missing; with an empty `where` the problem
// stands alone.
void fail(const std::string& where, const std::string& problem)
{
    throw CorvelShareError::invalidResponse(where.empty() ? problem : where + ": " + problem);
}

JsonTextCheck checkJsonText(std::string_view text)
{
    return checkJsonLimits(text, kMaxJsonDepth, kMaxJsonValues).result;
}

// For text whose failure is no error to the caller: a passed limit and a syntax error both come
// back as nullopt. parseBody is the throwing counterpart.
std::optional<Json> parseWithinLimits(std::string_view text)
{
    // The raw text is checked first, so text that is too deep or holds too many values is turned
    // away before a document is built from it.
    if (checkJsonText(text) != JsonTextCheck::ok)
        return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which has to be tested for
    // before the value is used.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

namespace {
// Throws the reply's problem unless the check passed.
void requireWithinLimits(JsonTextCheck check)
{
    // The failing cases need no break, since fail does not return.
    switch (check) {
    case JsonTextCheck::ok:
        return;
    case JsonTextCheck::notJson:
        fail("", "the reply is not valid JSON");
    case JsonTextCheck::tooDeep:
        fail("", "the reply is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
    case JsonTextCheck::tooManyValues:
        fail("", "the reply holds more than " + std::to_string(kMaxJsonValues) + " values");
    }
}
} // namespace

// Goes over the text twice, once for the limits and once to build the document, so that a passed
// limit gets its own message.
Json parseBody(std::string_view body)
{
    requireWithinLimits(checkJsonText(body));
    Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        fail("", "the reply is not valid JSON");
    return value;
}

// Hands back the reference it was given, so the result lives only as long as `value`. Decoders
// call it first, so that a wrong type is reported as such and not as a missing key.
const Json& requireObject(const Json& value, const std::string& where)
{
    if (!value.is_object())
        fail(where, "expected an object");
    return value;
}

namespace {
// Extends a path by one quoted key. From an empty path, "items" stays "items" in quotes; from
// "items"[3] the key id gives "items"[3]."id".
std::string keyPath(const std::string& where, const char* key)
{
    return where.empty() ? std::string("\"") + key + "\"" : where + ".\"" + key + "\"";
}

// Treats an explicit null like an absent key. The pointer refers into `object` and must not
// outlive it.
const Json* present(const Json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Accepts any JSON number that is exactly a signed 64-bit integer, however it was written: 1e3 and
// 1000.0 both give 1000, while 1.5 gives nullopt.
std::optional<std::int64_t> asInt(const Json& value)
{
    // The library counts unsigned numbers as integers too, and its parser stores non-negative
    // integers as unsigned. This branch therefore takes the signed ones, and larger values get a
    // range check below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        // 9223372036854775807 passes, while 9223372036854775808 still fits the unsigned type but
        // not the signed one, so it is refused instead of wrapping to a negative number.
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        // Integers too long for 64 bits also arrive here, since the parser falls back to a double.
        // The range has to be tested before the cast, because converting an out-of-range double to
        // an integer is undefined behaviour.
        double d = value.get<double>();
        // -2^63 is representable; 2^63 is not.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Takes an unsigned char because std::isalnum is undefined for negative values. The percent sign
// is not in the list: it is valid only with two hex digits after it, which the caller checks.
bool isUnreservedOrAllowed(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    switch (c) {
    case '-': case '.': case '_': case '~':                                        // unreserved
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':          // gen-delims
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': // sub-delims
    case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}
} // namespace

// Checks the form of a URL, absolute or relative, in three steps: the characters and percent
// escapes, then the scheme if there is one, then the place of square brackets. Nothing is decoded
// or changed, and empty text is refused.
bool isValidURLReference(std::string_view text)
{
    if (text.empty())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both hex digits must lie inside the text. In "a%20" the percent sign is at 1 and 1 +
            // 2 is below the size 4, so it goes on; in "a%2" the size is 3 and the escape is cut
            // short.
            if (i + 2 >= text.size())
                return false;
            if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) || !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            // Skips the two digits; the loop's own step then moves past the second one.
            i += 2;
            continue;
        }
        if (!isUnreservedOrAllowed(c))
            return false;
    }
    // A colon before the first "/", "?" or "#" ends a scheme, which must be ALPHA *(ALPHA / DIGIT / "+" / "-" / ".").
    auto end = text.find_first_of("/?#");
    auto colon = text.find(':');
    // In "a/b:c" the slash at 1 comes before the colon at 3, so the colon belongs to the path and
    // no scheme is checked. In "1a:b" there is no slash, so "1a" is taken as a scheme and refused
    // for its leading digit.
    if (colon != std::string_view::npos && (end == std::string_view::npos || colon < end)) {
        if (colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
            return false;
        for (std::size_t i = 1; i < colon; ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
                return false;
        }
        if (colon + 1 == text.size())
            return false; // a scheme alone names nothing
    }
    // Brackets belong only in an IP-literal host.
    auto authorityStart = text.find("//");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '[' && text[i] != ']')
            continue;
        if (authorityStart == std::string_view::npos || i < authorityStart)
            return false;
        auto authorityEnd = text.find_first_of("/?#", authorityStart + 2);
        if (authorityEnd != std::string_view::npos && i >= authorityEnd)
            return false;
    }
    return true;
}

// Tells a null from a missing key in the message, although present treats them alike. The
// reference points into `object`, so the document must stay alive while it is used.
const Json& requiredValue(const Json& object, const char* key, const std::string& where)
{
    const Json* v = present(object, key);
    if (!v)
        fail(keyPath(where, key), object.contains(key) ? "null where a value is required" : "required key is missing");
    return *v;
}

// Optional covers only a missing key or null. A value of another type is an error, so a changed
// reply format does not pass as an absent field. The other optional readers keep the same rule.
std::optional<std::string> optionalString(const Json& object, const char* key, const std::string& where)
{
    const Json* v = present(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        fail(keyPath(where, key), "expected a string");
    return v->get<std::string>();
}

std::string requiredString(const Json& object, const char* key, const std::string& where)
{
    // Called for its throw alone. Once it returns, the key holds a non-null value, so
    // optionalString either throws or returns a filled optional and the dereference is valid. The
    // other required readers rest on the same order.
    requiredValue(object, key, where);
    return *optionalString(object, key, where);
}

// Numbers outside the signed 64-bit range or with a fraction throw; they are neither rounded nor
// clamped.
std::optional<std::int64_t> optionalInt(const Json& object, const char* key, const std::string& where)
{
    const Json* v = present(object, key);
    if (!v)
        return std::nullopt;
    auto i = asInt(*v);
    if (!i)
        fail(keyPath(where, key), "expected a 64-bit integer");
    return i;
}

std::int64_t requiredInt(const Json& object, const char* key, const std::string& where)
{
    requiredValue(object, key, where);
    return *optionalInt(object, key, where);
}

// Takes whole numbers as well, so a coordinate sent as 5 reads as 5.0. Integers beyond 2^53 may
// lose their last digits in the conversion.
std::optional<double> optionalDouble(const Json& object, const char* key, const std::string& where)
{
    const Json* v = present(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_number())
        fail(keyPath(where, key), "expected a number");
    return v->get<double>();
}

double requiredDouble(const Json& object, const char* key, const std::string& where)
{
    requiredValue(object, key, where);
    return *optionalDouble(object, key, where);
}

// Takes only true and false. A flag sent as 0 or 1 fails here and has to be read with the integer
// readers, as decodeLink does for "revoked".
std::optional<bool> optionalBool(const Json& object, const char* key, const std::string& where)
{
    const Json* v = present(object, key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        fail(keyPath(where, key), "expected true or false");
    return v->get<bool>();
}

bool requiredBool(const Json& object, const char* key, const std::string& where)
{
    requiredValue(object, key, where);
    return *optionalBool(object, key, where);
}

// Returns the text exactly as received. A relative reference passes too, so a caller that needs a
// full address has to resolve it.
std::optional<std::string> optionalURL(const Json& object, const char* key, const std::string& where)
{
    auto s = optionalString(object, key, where);
    if (s && !isValidURLReference(*s))
        fail(keyPath(where, key), "expected a URL");
    return s;
}

std::string requiredURL(const Json& object, const char* key, const std::string& where)
{
    requiredValue(object, key, where);
    return *optionalURL(object, key, where);
}

namespace {

// Reads the array under one key of a reply's top-level object without building the reply as a
// document: each element is built alone, handed to `element`, and dropped, so a listing of 50,000
// items never exists twice over. The first pass checks the limits and the syntax and counts the
// elements; the second builds them. A key given twice counts as its last value, as in a document:
// the second pass takes the elements of the last array only. A single streaming pass does both: it
// checks, and delivers the elements of every array under the key (the caller keeps the last's).
class EnvelopeArrayReader final : public nlohmann::json_sax<Json> {
public:
    // `count` checks and counts but hands nothing out; `build` hands out the elements of one
    // chosen array and leaves the limits alone, so it must follow a count over the same text;
    // `stream` does both in one reading.
    enum class Pass { count, build, stream };
    // What the key held at the end of the text.
    enum class Found { missing, null, array, other };

    using Element = std::function<void(Json&&, std::size_t index)>;

    // `arrayWanted`: which of the key's arrays (counted from 1) gives its elements to `element`.
    EnvelopeArrayReader(Pass pass, std::string_view key, std::size_t arrayWanted, Element element)
        : pass_(pass), key_(key), arrayWanted_(arrayWanted), element_(std::move(element)),
          guard_(kMaxJsonDepth, kMaxJsonValues) {}

    JsonLimitCheck check() const { return guard_.check; }
    bool rootIsObject() const { return rootIsObject_; }
    Found found() const { return found_; }
    // After the parse this is the length of the key's last array, because each array that opens
    // under the key starts the count again.
    std::size_t count() const { return count_; }
    std::size_t arrays() const { return arrays_; }

    // The parser calls these in text order, and a false result stops it. Single values all end in
    // scalar, objects and arrays in open and close, so the position is tracked in one place.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t& value) override { return scalar(Json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override
    {
        // Names in the top-level object only decide whether the next value is the wanted one.
        // Deeper names are kept just while an element is being built, so the rest of the reply
        // costs no storage.
        if (depth_ == 1)
            atKey_ = name == key_;
        else if (!stack_.empty())
            pendingKey_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override
    {
        // Reached on a syntax error only. When a limit stops the parse, a callback has returned
        // false and this is not called, so the guard's own result stays in place.
        guard_.check = {JsonLimitCheck::Result::notJson, position};
        return false;
    }

private:
    bool counting() const { return pass_ != Pass::build; } // checks the limits

    // A value directly in the top-level object, under the key.
    bool keyedValue() const { return depth_ == 1 && atKey_; }
    // A value that is an element of the key's array.
    bool elementValue() const { return inArray_ && depth_ == 2; }
    // With {"items":[1],"items":[2]} the count pass ends with two arrays, so the build pass
    // delivers only while arrays_ is 2.
    bool delivering() const { return pass_ == Pass::stream || (pass_ == Pass::build && arrays_ == arrayWanted_); }

    // Sorts a value by position: root, the key's own value, an element of its array, or a part of
    // an element being built. A value elsewhere in the reply is dropped after the guard has
    // counted it.
    bool scalar(Json value)
    {
        if (counting() && !guard_.value())
            return false;
        if (depth_ == 0)
            return true; // a top-level scalar: not an object
        if (keyedValue()) {
            // Overwrites what an earlier use of the key left, so the last one decides: an array
            // followed by null ends as null.
            found_ = value.is_null() ? Found::null : Found::other;
            return true;
        }
        if (elementValue()) {
            // The index is passed before the count goes up, so the first element gets 0.
            if (delivering())
                element_(std::move(value), count_);
            ++count_;
            return true;
        }
        if (!stack_.empty())
            place(std::move(value));
        return true;
    }

    // Must place the container before raising depth_, because the tests for a keyed value and an
    // element look at the depth outside it.
    bool open(Json::value_t type)
    {
        if (counting() && !guard_.open())
            return false;
        if (depth_ == 0) {
            rootIsObject_ = type == Json::value_t::object;
        } else if (keyedValue()) {
            found_ = type == Json::value_t::array ? Found::array : Found::other;
            inArray_ = found_ == Found::array;
            if (inArray_)
                ++arrays_;
            // Starts again for each array or object under the key, so indexes and the final count
            // belong to the latest one.
            count_ = 0;
        } else if (elementValue()) {
            if (delivering()) {
                // The element grows in building_, and a non-empty stack_ marks that one is under
                // way. An array that is not wanted leaves the stack empty, so its nested values
                // fall through unused.
                building_ = Json(type);
                stack_.push_back(&building_);
            }
            ++count_;
        } else if (!stack_.empty()) {
            // The pointer stays valid although the parent may grow later: a parent gets its next
            // child only after this one has closed and left the stack.
            stack_.push_back(place(Json(type)));
        }
        ++depth_;
        return true;
    }

    // Mirrors open. For {"items":[{"id":"a"}]}, closing the inner object brings depth_ from 3 to 2
    // and empties the stack, which delivers the element; closing the array brings it to 1 and ends
    // inArray_.
    bool close()
    {
        if (counting())
            guard_.close();
        --depth_;
        if (!stack_.empty()) {
            stack_.pop_back();
            // open has already counted this element, so its index is one less than the count.
            if (stack_.empty())
                element_(std::move(building_), count_ - 1);
        } else if (inArray_ && depth_ == 1) {
            inArray_ = false;
        }
        return true;
    }

    // Puts a value into the element being built; returns where it now is.
    Json* place(Json value)
    {
        Json& parent = *stack_.back();
        // Assigning through the key lets a repeated name inside an element keep its last value, as
        // in a parsed document.
        if (parent.is_object())
            return &(parent[pendingKey_] = std::move(value));
        parent.push_back(std::move(value));
        return &parent.back();
    }

    Pass pass_;
    std::string_view key_;
    std::size_t arrayWanted_;
    Element element_;
    JsonLimitGuard guard_;
    // Containers open at the moment: 0 outside the root, 1 directly inside it.
    std::size_t depth_ = 0;
    bool rootIsObject_ = false;
    bool atKey_ = false;
    bool inArray_ = false;
    Found found_ = Found::missing;
    std::size_t count_ = 0; // elements of the key's current array so far
    std::size_t arrays_ = 0;
    Json building_;
    // The open containers of the element being built, outermost first, starting with building_. It
    // is empty between elements.
    std::vector<Json*> stack_;
    // Name read last inside the element; it applies to the next value placed in an object.
    std::string pendingKey_;
};

// After a checking pass over a reply: the first of its problems (a limit passed, no JSON, no object,
// the key missing, null or not an array), in that order, as decoding the whole document finds them.
void requireEnvelopeArray(const EnvelopeArrayReader& reader, bool parsed, const std::string& path)
{
    // Comes before the test of `parsed`, because a passed limit also stops the parse and would
    // otherwise be reported as a syntax error.
    requireWithinLimits(reader.check().result);
    if (!parsed)
        fail("", "the reply is not valid JSON");
    if (!reader.rootIsObject())
        fail("reply", "expected an object");
    switch (reader.found()) {
    case EnvelopeArrayReader::Found::missing:
        fail(path, "required key is missing");
    case EnvelopeArrayReader::Found::null:
        fail(path, "null where a value is required");
    case EnvelopeArrayReader::Found::other:
        fail(path, "expected an array");
    case EnvelopeArrayReader::Found::array:
        break;
    }
}

// The characters of a text held in pieces, in order, as one forward sequence. The end is the
// iterator that has run past the last piece. With `passed`, each piece the iterator leaves (an empty
// one it skips included) is reported once, in order.
class PieceIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The default iterator has a null position and serves as the end.
    PieceIterator() = default;
    PieceIterator(const CorvelTextPieces& pieces, const CorvelPiecePassed* passed) : pieces_(&pieces), passed_(passed)
    {
        enter(0);
    }

    reference operator*() const { return *at_; }
    PieceIterator& operator++()
    {
        // For the pieces "ab", "" and "c", moving past "b" reports 0, skips and reports 1, and
        // lands on "c"; moving past "c" reports 2 and reaches the end.
        if (++at_ == pieceEnd_)
            enter(piece_ + 1);
        return *this;
    }
    PieceIterator operator++(int)
    {
        PieceIterator before = *this;
        ++*this;
        return before;
    }
    // Comparing addresses is enough: a running iterator points at a real character, and one that
    // is past the last piece holds null like the default one.
    bool operator==(const PieceIterator& other) const { return at_ == other.at_; }

private:
    // Moves to the first character of the first non-empty piece from `index` on, or to the end.
    void enter(std::size_t index)
    {
        // Reports the piece being left. When the constructor enters at 0 this range is empty; the
        // empty pieces skipped afterwards are reported in the loop below.
        if (passed_ && *passed_)
            for (std::size_t left = piece_; left < std::min(index, pieces_->size()); ++left)
                (*passed_)(left);
        for (piece_ = index; piece_ < pieces_->size(); ++piece_) {
            const std::string_view piece = (*pieces_)[piece_];
            if (!piece.empty()) {
                at_ = piece.data();
                pieceEnd_ = piece.data() + piece.size();
                return;
            }
            if (passed_ && *passed_)
                (*passed_)(piece_);
        }
        at_ = nullptr;
        pieceEnd_ = nullptr;
    }

    const CorvelTextPieces* pieces_ = nullptr;
    const CorvelPiecePassed* passed_ = nullptr;
    std::size_t piece_ = 0;
    const char* at_ = nullptr;
    const char* pieceEnd_ = nullptr;
};

// The array under `key` of a reply that is an object, each element decoded by `decode`; the same
// results and the same first problem as decoding the whole reply as a document.
// The text is read twice: from `countFrom`, then from `buildFrom` (which may let go of what it passed).
template <typename Iterator, typename Decode>
auto decodeEnvelopeArray(Iterator countFrom, Iterator buildFrom, Iterator last, const char* key, Decode decode)
{
    using Element = decltype(decode(std::declval<const Json&>(), std::string()));
    // The envelope is the top level, so the path is the quoted key alone, and elements are named
    // "items"[0], "items"[1] and so on.
    const std::string path = keyPath("", key);

    // The first pass settles the limits, the syntax and the kind of value before an element is
    // decoded, so such a problem wins over a bad element.
    EnvelopeArrayReader counter(EnvelopeArrayReader::Pass::count, key, 0, [](Json&&, std::size_t) {});
    const bool parsed = Json::sax_parse(countFrom, last, &counter);
    requireEnvelopeArray(counter, parsed, path);

    std::vector<Element> out;
    out.reserve(counter.count());
    std::exception_ptr problem; // the first element that does not decode; the rest are skipped
    // counter.arrays() is the number of the last array under the key, so elements of earlier ones
    // are not handed to the lambda.
    EnvelopeArrayReader builder(EnvelopeArrayReader::Pass::build, key, counter.arrays(), [&](Json&& element, std::size_t index) {
        if (problem)
            return;
        try {
            out.push_back(decode(element, path + "[" + std::to_string(index) + "]"));
        } catch (const CorvelShareError&) {
            // Only decoding errors are held back. Other exceptions, such as a failed allocation,
            // leave the parse at once.
            problem = std::current_exception();
        }
    });
    if (!Json::sax_parse(buildFrom, last, &builder))
        fail("", "the reply is not valid JSON");
    if (problem)
        std::rethrow_exception(problem);
    return out;
}

// The characters of a text that arrives in pieces, read once from start to end. Copies share one
// position (an input iterator); the end is the iterator that has run past the last piece.
class StreamIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Kept outside the iterator because the parser copies its iterators. If each copy had its own
    // place, one copy would pull pieces from the source that the others would miss.
    struct Position {
        const CorvelPieceSource* next = nullptr;
        const char* at = nullptr;
        const char* pieceEnd = nullptr;
        // Moves to the first character of the next non-empty piece, or to the end.
        void advance()
        {
            for (;;) {
                // The old piece is not read again once the next is asked for, so it need only stay
                // valid until this call. Empty pieces are skipped; nullopt alone ends the text.
                std::optional<std::string_view> piece = (*next)();
                if (!piece) {
                    at = pieceEnd = nullptr;
                    return;
                }
                if (!piece->empty()) {
                    at = piece->data();
                    pieceEnd = piece->data() + piece->size();
                    return;
                }
            }
        }
    };

    StreamIterator() = default;
    explicit StreamIterator(Position& position) : position_(&position) {}

    reference operator*() const { return *position_->at; }
    StreamIterator& operator++()
    {
        if (++position_->at == position_->pieceEnd)
            position_->advance();
        return *this;
    }
    // Returns the iterator itself, already moved on, because an earlier position cannot be kept in
    // a text that is read once.
    StreamIterator& operator++(int) { return ++*this; }
    bool operator==(const StreamIterator& other) const { return at() == other.at(); }

private:
    const char* at() const { return position_ ? position_->at : nullptr; }
    Position* position_ = nullptr;
};

template <typename Decode>
auto decodeEnvelopeArray(std::string_view body, const char* key, Decode decode)
{
    // The text is held in memory as a whole, so both passes can start from the same place.
    return decodeEnvelopeArray(body.begin(), body.begin(), body.end(), key, decode);
}

// Reads an array from a document that is already built. Unlike the envelope version it throws at
// the first bad element, since the syntax and limits of the reply were settled before.
template <typename Decode>
auto decodeArray(const Json& object, const char* key, const std::string& where, Decode decode)
{
    const Json& array = requiredValue(object, key, where);
    std::string path = keyPath(where, key);
    if (!array.is_array())
        fail(path, "expected an array");
    std::vector<decltype(decode(array, path))> out;
    out.reserve(array.size());
    std::size_t index = 0;
    for (const Json& element : array)
        out.push_back(decode(element, path + "[" + std::to_string(index++) + "]"));
    return out;
}

} // namespace

// Requires only "id" and "kind"; the other fields stay empty when missing or null but throw on a
// wrong type. Fields are read in the order written, which decides the problem reported when there
// are several.
CorvelShareItem decodeItem(const Json& value, const std::string& where)
{
    requireObject(value, where);
    CorvelShareItem item;
    item.id = requiredString(value, "id", where);
    item.kind = requiredString(value, "kind", where);
    item.name = optionalString(value, "name", where);
    item.originalName = optionalString(value, "original_name", where);
    item.mime = optionalString(value, "mime", where);
    item.size = optionalInt(value, "size", where);
    item.browserMtime = optionalInt(value, "browser_mtime", where);
    item.captureTime = optionalInt(value, "capture_time", where);
    item.captureTimezone = optionalString(value, "capture_timezone", where);
    item.createdAt = optionalInt(value, "created_at", where);
    item.previewURL = optionalURL(value, "preview_url", where);
    item.viewable = optionalBool(value, "viewable", where);
    item.spaceID = optionalString(value, "space_id", where);
    item.uploaderID = optionalString(value, "uploader_id", where);
    item.previewRevision = optionalInt(value, "preview_revision", where);
    item.latitude = optionalDouble(value, "latitude", where);
    item.longitude = optionalDouble(value, "longitude", where);
    item.altitude = optionalDouble(value, "altitude", where);
    item.mediaType = optionalString(value, "media_type", where);
    item.spaceName = optionalString(value, "space_name", where);
    item.role = optionalString(value, "role", where);
    return item;
}

namespace {

CorvelShareSpace decodeSpace(const Json& value, const std::string& where)
{
    requireObject(value, where);
    CorvelShareSpace space;
    space.id = requiredString(value, "id", where);
    space.name = requiredString(value, "name", where);
    space.role = requiredString(value, "role", where);
    // The first of the three keys that holds a string decides; later keys are not read.
    space.kind = "gallery";
    // A null counts as absent, so {"kind":null,"type":"team"} gives "team". With none of the keys
    // present the default stays, and a value that is not a string throws before later keys are
    // tried.
    for (const char* key : {"kind", "type", "space_type"}) {
        if (auto kind = optionalString(value, key, where)) {
            space.kind = *kind;
            break;
        }
    }
    return space;
}

CorvelLibraryFaceBox decodeFaceBox(const Json& value, const std::string& where)
{
    requireObject(value, where);
    // A braced list is evaluated from left to right, so the first bad coordinate in this order is
    // the one reported. The order must also match the fields of the struct.
    return {requiredDouble(value, "x", where), requiredDouble(value, "y", where),
            requiredDouble(value, "width", where), requiredDouble(value, "height", where)};
}

CorvelLibraryPerson decodePerson(const Json& value, const std::string& where)
{
    requireObject(value, where);
    CorvelLibraryPerson person;
    person.id = requiredString(value, "id", where);
    person.name = optionalString(value, "name", where);
    // Read as an integer, so a JSON true or false here is an error.
    person.pinned = requiredInt(value, "pinned", where);
    person.coverItemID = optionalString(value, "cover_item_id", where);
    person.firstSeenAt = optionalInt(value, "first_seen_at", where);
    person.faceCount = requiredInt(value, "face_count", where);
    person.previewURL = optionalURL(value, "preview_url", where);
    // A missing or null cover leaves the field as constructed. One that is present must decode
    // fully, or the whole person fails.
    if (const Json* cover = present(value, "cover_item"))
        person.coverItem = decodeItem(*cover, keyPath(where, "cover_item"));
    if (const Json* face = present(value, "cover_face"))
        person.coverFace = decodeFaceBox(*face, keyPath(where, "cover_face"));
    return person;
}

CorvelShareDownloadLink decodeLink(const Json& value, const std::string& where)
{
    requireObject(value, where);
    CorvelShareDownloadLink link;
    link.id = requiredString(value, "id", where);
    link.label = optionalString(value, "label", where);
    link.revoked = requiredInt(value, "revoked", where);
    link.createdAt = requiredInt(value, "created_at", where);
    link.expiresAt = requiredInt(value, "expires_at", where);
    link.downloadCount = requiredInt(value, "download_count", where);
    link.lastDownloadAt = optionalInt(value, "last_download_at", where);
    link.itemCount = requiredInt(value, "item_count", where);
    link.firstName = optionalString(value, "first_name", where);
    link.spaceID = optionalString(value, "space_id", where);
    link.spaceName = optionalString(value, "space_name", where);
    link.firstMime = optionalString(value, "first_mime", where);
    link.previewURL = optionalURL(value, "preview_url", where);
    return link;
}

CorvelLibraryMapCluster decodeCluster(const Json& value, const std::string& where)
{
    requireObject(value, where);
    CorvelLibraryMapCluster cluster;
    cluster.id = requiredString(value, "id", where);
    cluster.latitude = requiredDouble(value, "latitude", where);
    cluster.longitude = requiredDouble(value, "longitude", where);
    cluster.count = requiredInt(value, "count", where);
    // Unlike a person's cover, the item is required: a missing or null one fails the cluster, and
    // with it the reply.
    cluster.item = decodeItem(requiredValue(value, "item", where), keyPath(where, "item"));
    return cluster;
}

CorvelPersonalAlbum decodeAlbum(const Json& value, const std::string& where)
{
    requireObject(value, where);
    CorvelPersonalAlbum album;
    album.id = requiredString(value, "id", where);
    album.name = requiredString(value, "name", where);
    album.itemCount = requiredInt(value, "item_count", where);
    album.createdAt = optionalInt(value, "created_at", where);
    album.updatedAt = optionalInt(value, "updated_at", where);
    return album;
}

CorvelLibraryPreferences decodePreferences(const Json& value, const std::string& where)
{
    requireObject(value, where);
    CorvelLibraryPreferences prefs;
    prefs.photosSort = requiredString(value, "photos_sort", where);
    prefs.photosFilter = requiredString(value, "photos_filter", where);
    prefs.peopleEnabled = requiredBool(value, "people_enabled", where);
    prefs.peopleMode = optionalString(value, "people_mode", where);
    return prefs;
}

// Elements have no key of their own, so a null in the array fails here as a wrong type.
std::string decodeString(const Json& value, const std::string& where)
{
    if (!value.is_string())
        fail(where, "expected a string");
    return value.get<std::string>();
}

// The root is called "reply" in its own error only. Callers pass an empty path for its keys, so
// those errors name just the key.
Json parseObject(std::string_view body)
{
    Json root = parseBody(body);
    requireObject(root, "reply");
    return root;
}

} // namespace

std::vector<CorvelShareSpace> decodeSpacesEnvelope(std::string_view body)
{
    return decodeEnvelopeArray(body, "spaces", decodeSpace);
}

std::vector<CorvelShareItem> decodeItemsEnvelope(std::string_view body)
{
    return decodeEnvelopeArray(body, "items", decodeItem);
}

std::vector<CorvelShareItem> decodeItemsEnvelope(const CorvelTextPieces& body, const CorvelPiecePassed& passed)
{
    // Only the second iterator reports passed pieces. If the first did, the caller could let go of
    // text that the build pass still has to read.
    return decodeEnvelopeArray(PieceIterator(body, nullptr), PieceIterator(body, &passed), PieceIterator(), "items",
                               decodeItem);
}

// Reads the text once, so `keep` sees items before the rest of the reply is checked, and may see
// items of an array that a later one under the same key replaces. A null `keep` retains every
// item.
std::vector<CorvelShareItem> decodeStreamedItemsEnvelope(const CorvelPieceSource& next, const CorvelItemKeep& keep)
{
    const char* const key = "items";
    const std::string path = keyPath("", key);
    StreamIterator::Position position{&next};
    // Loads the first piece. Without it the starting iterator would equal the end and the text
    // would look empty.
    position.advance();

    std::vector<CorvelShareItem> out;
    std::exception_ptr problem; // the first element of the current array that does not decode
    std::size_t array = 0;      // which of the key's arrays `out` and `problem` belong to
    // The lambda names the reader it is passed to. That works because it runs only during the
    // parse, after the reader is constructed.
    EnvelopeArrayReader reader(EnvelopeArrayReader::Pass::stream, key, 0, [&](Json&& element, std::size_t index) {
        if (reader.arrays() != array) { // the key again: only its last array counts
            array = reader.arrays();
            out.clear();
            problem = nullptr;
        }
        if (problem)
            return;
        try {
            // The index counts all elements of the array, including those `keep` turned down, so
            // an error path points at the right place in the reply.
            CorvelShareItem decoded = decodeItem(element, path + "[" + std::to_string(index) + "]");
            if (!keep || keep(decoded))
                out.push_back(std::move(decoded));
        } catch (const CorvelShareError&) {
            // The parse goes on after a bad element, because a later syntax error or passed limit
            // takes precedence, and a later array under the key cancels the problem.
            problem = std::current_exception();
        }
    });
    const bool parsed = Json::sax_parse(StreamIterator(position), StreamIterator(), &reader);
    requireEnvelopeArray(reader, parsed, path);
    // The switch to a new array is noticed only when an element arrives. For
    // {"items":[a],"items":[]} the reader counts 2 while `array` is still 1, so the items and any
    // problem of the first array must not be used.
    if (reader.arrays() != array) // the last array was empty
        return {};
    if (problem)
        std::rethrow_exception(problem);
    return out;
}

std::vector<std::string> decodeFavoriteIDsEnvelope(std::string_view body)
{
    return decodeEnvelopeArray(body, "item_ids", decodeString);
}

std::vector<CorvelShareDownloadLink> decodeLinksEnvelope(std::string_view body)
{
    return decodeEnvelopeArray(body, "links", decodeLink);
}

std::vector<CorvelLibraryMapCluster> decodeMapEnvelope(std::string_view body)
{
    return decodeEnvelopeArray(body, "clusters", decodeCluster);
}

CorvelPersonalAlbum decodeAlbumEnvelope(std::string_view body)
{
    Json root = parseObject(body);
    return decodeAlbum(requiredValue(root, "album", ""), "\"album\"");
}

// A missing or null cover is a valid answer and gives nullopt; a cover that does not decode
// throws.
std::optional<CorvelShareItem> decodeCoverEnvelope(std::string_view body)
{
    Json root = parseObject(body);
    const Json* cover = present(root, "cover");
    if (!cover)
        return std::nullopt;
    return decodeItem(*cover, "\"cover\"");
}

CorvelItemCopyResult decodeCopyToSpaceResponse(std::string_view body)
{
    Json root = parseObject(body);
    return {requiredString(root, "item_id", ""), requiredBool(root, "reused", "")};
}

std::string decodeMeEnvelope(std::string_view body)
{
    // The temporary document lives until the end of this statement, and requiredString returns a
    // copy, so nothing refers to it afterwards.
    return requiredString(parseObject(body), "id", "");
}

CorvelLibraryPeopleResponse decodePeopleResponse(std::string_view body)
{
    Json root = parseObject(body);
    CorvelLibraryPeopleResponse response;
    response.enabled = requiredBool(root, "enabled", "");
    response.mode = optionalString(root, "mode", "");
    // The array is required even when "enabled" is false; an empty one is accepted.
    response.people = decodeArray(root, "people", "", decodePerson);
    return response;
}

CorvelLibraryBootstrap decodeLibraryBootstrap(std::string_view body)
{
    Json root = parseObject(body);
    CorvelLibraryBootstrap bootstrap;
    bootstrap.personalVaultSpaceID = requiredString(root, "personal_vault_space_id", "");
    bootstrap.defaultPersonalAlbumID = requiredString(root, "default_personal_album_id", "");
    bootstrap.preferences = decodePreferences(requiredValue(root, "preferences", ""), "\"preferences\"");
    bootstrap.personalAlbums = decodeArray(root, "personal_albums", "", decodeAlbum);
    return bootstrap;
}

// "label" must be a string here, although decodeLink accepts a link without one.
CorvelShareCreatedDownloadLink decodeCreatedDownloadLink(std::string_view body)
{
    Json root = parseObject(body);
    CorvelShareCreatedDownloadLink link;
    link.id = requiredString(root, "id", "");
    link.url = requiredURL(root, "url", "");
    link.expiresAt = requiredInt(root, "expires_at", "");
    link.itemCount = requiredInt(root, "item_count", "");
    link.label = requiredString(root, "label", "");
    return link;
}

// Gives nullopt for each kind of unusable record, so the caller cannot tell damaged text from a
// missing field. Both fields must be strings, and a null is refused as well.
std::optional<CorvelPendingLinkRecord> decodePendingLinkRecord(std::string_view text)
{
    std::optional<Json> root = parseWithinLimits(text);
    if (!root || !root->is_object())
        return std::nullopt;
    auto fingerprint = root->find("fingerprint");
    auto key = root->find("clientKey");
    if (fingerprint == root->end() || key == root->end() || !fingerprint->is_string() || !key->is_string())
        return std::nullopt;
    return CorvelPendingLinkRecord{fingerprint->get<std::string>(), key->get<std::string>()};
}

std::optional<CorvelSessionVaultRecord> decodeSessionVaultRecord(std::string_view text)
{
    std::optional<Json> root = parseWithinLimits(text);
    if (!root || !root->is_object())
        return std::nullopt;
    auto value = root->find("value");
    if (value == root->end() || !value->is_string())
        return std::nullopt;
    CorvelSessionVaultRecord record{value->get<std::string>(), std::nullopt};
    // A missing or null expiry leaves the field empty and the record usable. An expiry of another
    // type voids the whole record, so it is not mistaken for one without an expiry.
    if (auto expires = root->find("expiresAt"); expires != root->end() && !expires->is_null()) {
        if (!expires->is_number())
            return std::nullopt;
        record.expiresAt = expires->get<double>();
    }
    return record;
}

// Looks for text in a fixed order: the message in "detail", its code, then the top-level message.
// For {"detail":{"code":"quota"},"message":"x"} the result is "quota".
std::optional<std::string> serverErrorMessage(std::string_view body)
{
    std::optional<Json> parsed = parseWithinLimits(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& root = *parsed;
    // A "detail" that is not an object, such as a plain string, is passed over, and the top-level
    // message is tried instead.
    if (auto detail = root.find("detail"); detail != root.end() && detail->is_object()) {
        if (auto m = detail->find("message"); m != detail->end() && m->is_string())
            return m->get<std::string>();
        if (auto c = detail->find("code"); c != detail->end() && c->is_string())
            return c->get<std::string>();
    }
    if (auto m = root.find("message"); m != root.end() && m->is_string())
        return m->get<std::string>();
    return std::nullopt;
}

} // namespace quillfern::corvel_json
