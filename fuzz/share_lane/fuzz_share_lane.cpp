// Feeds an HTTP/1.1 answer to the answer reader whole, in pieces cut where the input says, and byte
// by byte: every way reads the same answer (status, fields, cookies, body, state, keep-alive), the body
// never passes its limit, and nothing crashes or hangs.
//
// Input: byte 0 picks the limits, byte 1 the number of cuts (up to 15), then two bytes (little
// endian) per cut position; the rest is the answer.
#include "quillfern/share/http_answer_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

using quillfern::CorvelHttpAnswerReader;

namespace {

struct Limits {
    qint64 body;
    qsizetype line;
    qint64 header;
};

// The lane's own line and header limits, and small ones that short inputs reach.
constexpr Limits kLimits[] = {
    {1 << 20, CorvelHttpAnswerReader::kMaxLineBytes, CorvelHttpAnswerReader::kMaxHeaderBytes},
    {0, 64, 256},
    {7, 32, 1024},
    {300, 16, 100},
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void checkLimits(const CorvelHttpAnswerReader& reader, const Limits& limits)
{
    check(reader.body().size() <= limits.body);
    qint64 fieldBytes = 0;
    for (const auto& [name, value] : reader.headers())
        fieldBytes += name.size() + value.size();
    check(fieldBytes <= limits.header);
    if (reader.state() == CorvelHttpAnswerReader::State::complete)
        check(reader.status() && *reader.status() >= 200 && *reader.status() <= 999);
    if (reader.mayKeepAlive())
        check(!reader.readsUntilClose());
}

CorvelHttpAnswerReader read(const QByteArray& answer, const std::vector<qsizetype>& cuts, const Limits& limits)
{
    CorvelHttpAnswerReader reader(limits.body, limits.line, limits.header);
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        reader.feed(answer.sliced(from, cut - from));
        checkLimits(reader, limits);
        from = cut;
    }
    reader.feed(answer.sliced(from));
    checkLimits(reader, limits);
    return reader;
}

void checkSame(const CorvelHttpAnswerReader& a, const CorvelHttpAnswerReader& b)
{
    check(a.state() == b.state());
    check(a.status() == b.status());
    check(a.headers() == b.headers());
    check(a.cookies().size() == b.cookies().size());
    for (qsizetype i = 0; i < a.cookies().size(); ++i)
        check(a.cookies()[i].toRawForm() == b.cookies()[i].toRawForm());
    // A body cut short by its limit holds as much as the pieces happened to bring.
    if (a.state() != CorvelHttpAnswerReader::State::oversized)
        check(a.body() == b.body());
    check(a.mayKeepAlive() == b.mayKeepAlive());
    check(a.readsUntilClose() == b.readsUntilClose());
}

// Read as a streamed download reads it: no body limit, the body taken after every piece. No body
// byte comes before the whole head, the head once whole stays so, and the pieces join into the
// body read whole.
void checkStreamed(const QByteArray& answer, const std::vector<qsizetype>& cuts, const CorvelHttpAnswerReader& whole)
{
    CorvelHttpAnswerReader reader(std::numeric_limits<qint64>::max());
    QByteArray body;
    bool head = false;
    auto feed = [&](const QByteArray& piece) {
        reader.feed(piece);
        const QByteArray taken = reader.takeBody();
        check(taken.isEmpty() || reader.hasHead());
        check(!head || reader.hasHead());
        head = reader.hasHead();
        body += taken;
    };
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        feed(answer.sliced(from, cut - from));
        from = cut;
    }
    feed(answer.sliced(from));
    if (whole.state() == CorvelHttpAnswerReader::State::complete) {
        check(reader.state() == CorvelHttpAnswerReader::State::complete);
        check(reader.hasHead() && reader.status() == whole.status() && reader.headers() == whole.headers());
        check(body == whole.body());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const Limits& limits = kLimits[data[0] % std::size(kLimits)];
    const std::size_t cutCount = data[1] % 16;
    if (size < 2 + 2 * cutCount)
        return 0;
    const std::uint8_t* positions = data + 2;
    const QByteArray answer(reinterpret_cast<const char*>(data + 2 + 2 * cutCount), qsizetype(size - 2 - 2 * cutCount));

    std::vector<qsizetype> cuts;
    for (std::size_t i = 0; i < cutCount; ++i)
        cuts.push_back(qsizetype(positions[2 * i] | positions[2 * i + 1] << 8) % (answer.size() + 1));
    std::sort(cuts.begin(), cuts.end());

    CorvelHttpAnswerReader whole = read(answer, {}, limits);
    CorvelHttpAnswerReader pieces = read(answer, cuts, limits);
    checkSame(whole, pieces);
    checkStreamed(answer, cuts, whole);
    if (answer.size() <= 4096) {
        std::vector<qsizetype> everyByte(std::size_t(std::max<qsizetype>(answer.size() - 1, 0)));
        for (std::size_t i = 0; i < everyByte.size(); ++i)
            everyByte[i] = qsizetype(i + 1);
        CorvelHttpAnswerReader bytes = read(answer, everyByte, limits);
        checkSame(whole, bytes);
        bytes.closed();
        checkLimits(bytes, limits);
        whole.closed();
        checkSame(whole, bytes);
    }

    // The connection closes: only a body read until close becomes whole.
    const bool untilClose = pieces.readsUntilClose() && pieces.state() == CorvelHttpAnswerReader::State::reading;
    const CorvelHttpAnswerReader::State before = pieces.state();
    const CorvelHttpAnswerReader::State after = pieces.closed();
    check(untilClose ? after == CorvelHttpAnswerReader::State::complete : after == before);
    check(!pieces.mayKeepAlive() || !untilClose);
    checkLimits(pieces, limits);
    return 0;
}
