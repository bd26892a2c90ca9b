#include "quillfern/livephoto/maker_note.h"

#include "pairing_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace quillfern {
namespace {

using test::makerNote;

std::optional<std::string> read(const std::vector<std::uint8_t>& note)
{
    return appleMakerNoteContentIdentifier(note.data(), note.size());
}

const std::string kId = "E905E6C6-C747-4805-942F-9904A0281F02";

TEST(AppleMakerNote, ReadsTag17InBothByteOrders)
{
    for (const std::string order : {"MM", "II"}) {
        SCOPED_TRACE(order);
        const auto note = makerNote(order, {{0x0001, 9, std::string("\0\0\0\x0c", 4), 1},
                                            {0x0020, 2, "OTHER-UUID-NOT-THIS-ONE\0"},
                                            {0x0011, 2, kId + '\0'}});
        EXPECT_EQ(read(note), kId);
    }
}

TEST(AppleMakerNote, ShortValuesLiveInsideTheEntry)
{
    EXPECT_EQ(read(makerNote("MM", {{0x0011, 2, std::string("AB\0", 3)}})), "AB");
    EXPECT_EQ(read(makerNote("II", {{0x0011, 2, std::string("", 0)}})), "");
}

TEST(AppleMakerNote, GivesNothingForWhatIsNoTextIdentifier)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> note;
    };
    auto wrongSignature = makerNote("MM", {{0x0011, 2, kId + '\0'}});
    wrongSignature[0] = 'B';
    auto wrongOrder = makerNote("MM", {{0x0011, 2, kId + '\0'}});
    wrongOrder[12] = 'X';
    const Case cases[] = {
        {"no tag 17", makerNote("MM", {{0x0015, 2, kId + '\0'}})},
        {"number value", makerNote("MM", {{0x0011, 9, std::string("\0\0\0\x07", 4), 1}})},
        {"blob value", makerNote("MM", {{0x0011, 7, kId}})},
        {"signature", wrongSignature},
        {"byte order", wrongOrder},
        {"not UTF-8", makerNote("MM", {{0x0011, 2, std::string("AB\xff\xfe\x80xyz\0", 9)}})},
        {"the first surrogate, encoded", makerNote("MM", {{0x0011, 2, std::string("AB\xED\xA0\x80xyz\0", 9)}})},
        {"the last surrogate, encoded", makerNote("MM", {{0x0011, 2, std::string("AB\xED\xBF\xBFxyz\0", 9)}})},
        {"a surrogate pair, each half encoded", makerNote("MM", {{0x0011, 2, std::string("\xED\xA0\xBD\xED\xB8\x80\0", 7)}})},
        {"count past end", makerNote("MM", {{0x0011, 2, kId + '\0', 0x7fffffff}})},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.note), std::nullopt);
    }
}

// Every prefix of a note, and every single damaged byte of its IFD, is read without going astray.
// The note is read in place from a larger buffer, so that a read past its end would find real bytes
// there: the rest of the whole note for a prefix, a run of 'Z' after a damaged note. An identifier
// read must lie within the note given.
TEST(AppleMakerNote, TruncatedAndDamagedNotesStayInBounds)
{
    const auto note = makerNote("II", {{0x0001, 9, std::string("\0\0\0\x0c", 4), 1}, {0x0011, 2, kId + '\0'}});
    const std::string noteText(note.begin(), note.end());
    const std::size_t idAt = noteText.find(kId);
    ASSERT_NE(idAt, std::string::npos);
    for (std::size_t n = 0; n < note.size(); ++n) {
        const auto id = appleMakerNoteContentIdentifier(note.data(), n);
        // The value ends with its terminator, the note's last byte: no prefix holds all of it.
        EXPECT_EQ(id, std::nullopt) << "prefix of " << n << " bytes of " << note.size();
    }
    EXPECT_EQ(appleMakerNoteContentIdentifier(note.data(), note.size()), kId);
    int identifiers = 0;
    for (std::size_t at = 12; at < 14 + 2 + 24; ++at) {
        for (std::uint8_t value : {0x00, 0x7f, 0xff}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " set to " << int(value));
            std::vector<std::uint8_t> buffer = note;
            buffer[at] = value;
            const std::string damaged(buffer.begin(), buffer.end());
            buffer.insert(buffer.end(), 4096, 'Z');
            buffer.push_back(0);
            const auto id = appleMakerNoteContentIdentifier(buffer.data(), note.size());
            if (!id)
                continue;
            ++identifiers;
            EXPECT_EQ(id->find('Z'), std::string::npos) << *id;
            EXPECT_NE(damaged.find(*id), std::string::npos) << *id;
        }
    }
    EXPECT_GT(identifiers, 0) << "damage outside the identifier's entry leaves it readable";
}

} // namespace
} // namespace quillfern
