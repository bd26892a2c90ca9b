#include "quillfern/livephoto/movie_references.h"

#include "quillfern/livephoto/box_reader.h"

#include <system_error>

namespace quillfern {

namespace {

constexpr std::uint32_t kSelfContained = 0x000001;

// The places of the chain that leads to data references, from the top level down.
enum class Place { top, movie, track, media, mediaInformation, meta, dataInformation };

// The box that opens `place` below `parent`.
struct Step {
    Place parent;
    std::string_view kind;
    Place place;
};
constexpr Step kChain[] = {
    {Place::top, "moov", Place::movie},
    {Place::movie, "trak", Place::track},
    {Place::track, "mdia", Place::media},
    {Place::media, "minf", Place::mediaInformation},
    {Place::mediaInformation, "dinf", Place::dataInformation},
    {Place::top, "meta", Place::meta},
    {Place::movie, "meta", Place::meta},
    {Place::track, "meta", Place::meta},
    {Place::meta, "dinf", Place::dataInformation},
};

// Kinds that have one place only (or, for the last three, name data elsewhere wherever they are).
bool chainKind(const Box& box)
{
    for (std::string_view kind : {"moov", "trak", "mdia", "minf", "dinf", "dref", "rmra", "cmov", "dtbl"})
        if (box.is(kind))
            return true;
    return false;
}

class Check {
public:
    explicit Check(MetadataByteSource& source) : reader_(source) {}

    MovieReferences run()
    {
        BoxRange top = reader_.topLevel();
        MovieReferences answer = walk(top, Place::top);
        if (answer == MovieReferences::selfContained && reader_.damaged())
            return MovieReferences::cannotTell;
        return answer;
    }

private:
    // The boxes of one place. Each step goes one place down the chain, so the walk is at most as
    // deep as the chain is long.
    MovieReferences walk(BoxRange range, Place place)
    {
        Box box;
        while (reader_.next(range, box)) {
            if (box.is("rmra") || box.is("dtbl"))
                return MovieReferences::outside;
            if (box.is("cmov"))
                return MovieReferences::cannotTell;
            if (place == Place::dataInformation && box.is("dref")) {
                if (MovieReferences answer = dataReference(box); answer != MovieReferences::selfContained)
                    return answer;
                continue;
            }
            const Step* step = stepFrom(place, box);
            if (!step) {
                if (chainKind(box))
                    return MovieReferences::cannotTell; // out of its place
                continue;
            }
            if (step->place == Place::movie) {
                if (movieSeen_)
                    continue; // a player reads the first one only
                movieSeen_ = true;
            }
            const BoxRange inside = step->place == Place::meta ? reader_.metaChildren(box) : reader_.children(box);
            if (MovieReferences answer = walk(inside, step->place); answer != MovieReferences::selfContained)
                return answer;
        }
        return reader_.damaged() ? MovieReferences::cannotTell : MovieReferences::selfContained;
    }

    static const Step* stepFrom(Place place, const Box& box)
    {
        for (const Step& step : kChain)
            if (step.parent == place && box.is(step.kind))
                return &step;
        return nullptr;
    }

    // A "dref": version and flags, an entry count, then the entries, each a full box whose flags say
    // whether its data is in this file.
    MovieReferences dataReference(const Box& dref)
    {
        BoxRange entries = reader_.children(dref, 8);
        Box entry;
        while (reader_.next(entries, entry)) {
            std::uint32_t flags = 0;
            if (!reader_.fullBoxFlags(entry, flags))
                return MovieReferences::cannotTell;
            if (!(flags & kSelfContained))
                return MovieReferences::outside;
        }
        return reader_.damaged() ? MovieReferences::cannotTell : MovieReferences::selfContained;
    }

    BoxReader reader_;
    bool movieSeen_ = false;
};

} // namespace

MovieReferences movieReferences(MetadataByteSource& source)
{
    return Check(source).run();
}

MovieReferences movieReferences(const std::filesystem::path& file)
{
    std::error_code ec;
    MetadataFileSource source(file, ec);
    return source.open() ? movieReferences(source) : MovieReferences::cannotTell;
}

bool movieReachesOutsideItself(MetadataByteSource& source)
{
    return movieReferences(source) != MovieReferences::selfContained;
}

bool movieReachesOutsideItself(const std::filesystem::path& file)
{
    return movieReferences(file) != MovieReferences::selfContained;
}

} // namespace quillfern
