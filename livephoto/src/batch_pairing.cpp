// Pairing many files at once: expanding a selection of files and folders into media files, grouping
// them by content identifier or base name, and describing everything that could not be paired.
#include "quillfern/livephoto/finder_pairing.h"

#include "finder_pairing_internal.h"
#include "quillfern/archive/error.h"
#include "quillfern/livephoto/pairing_metadata.h"
#include "quillfern/livephoto/quicktime_metadata.h"
#include "quillfern/platform/background.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace quillfern::FinderLivePhotoPairReader {

using namespace finder_pairing_detail;

namespace {

bool isAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// File names in Finder order: runs of digits compare by their value (photo 2 before photo 10),
// everything else without regard to letter case. Names that compare equal keep their order in a
// stable sort.
int finderCompare(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
            qsizetype ie = i, je = j;
            while (ie < a.size() && isAsciiDigit(a[ie]))
                ++ie;
            while (je < b.size() && isAsciiDigit(b[je]))
                ++je;
            qsizetype is = i, js = j;
            while (is < ie - 1 && a[is] == u'0')
                ++is;
            while (js < je - 1 && b[js] == u'0')
                ++js;
            if (ie - is != je - js)
                return ie - is < je - js ? -1 : 1;
            for (; is < ie; ++is, ++js)
                if (a[is] != b[js])
                    return a[is] < b[js] ? -1 : 1;
            i = ie;
            j = je;
            continue;
        }
        const char32_t ca = a[i].toCaseFolded().unicode();
        const char32_t cb = b[j].toCaseFolded().unicode();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

// Sorts items by the Finder order of their file names, stable; each name is converted once.
template <typename T, typename PathOf>
void sortByFinderName(std::vector<T>& items, PathOf pathOf)
{
    std::vector<std::pair<QString, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        keys.emplace_back(toQString(fileName(pathOf(items[i]))), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return finderCompare(a.first, b.first) < 0; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(items[key.second]));
    items = std::move(sorted);
}

// An absolute path without "." and ".." parts and without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path)
{
    std::error_code ec;
    std::filesystem::path out = std::filesystem::absolute(path, ec);
    if (ec)
        out = path;
    out = out.lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
        out = out.parent_path();
    return out;
}

bool isHidden(const std::filesystem::path& path)
{
    const std::string name = fileName(path);
    return !name.empty() && name.front() == '.';
}

// `url` is already standardized.
void considerCandidate(std::filesystem::path url, std::unordered_set<std::string>& seen,
                       std::vector<std::filesystem::path>& result)
{
    if (seen.count(url.native()))
        return;
    const platform::FileType* type = typeOf(url);
    if (!type || !(isImage(*type) || isMovie(*type)))
        return;
    seen.insert(url.native());
    result.push_back(std::move(url));
}

// Walks a folder and everything below it. Hidden items and symbolic links are passed over, and so is
// any part that cannot be read (a subfolder that does not open, the rest of a listing that fails):
// the walk goes on with the other folders. Paths below a standardized folder are standardized themselves.
void collectFolder(const std::filesystem::path& top, std::unordered_set<std::string>& seen,
                   std::vector<std::filesystem::path>& result)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            const fs::path& item = it->path();
            if (isHidden(item))
                continue;
            // The entry's type comes from the directory listing where the file system gives it.
            std::error_code typeError;
            if (it->is_symlink(typeError) || typeError)
                continue;
            if (it->is_directory(typeError))
                pending.push_back(item);
            else if (!typeError && it->is_regular_file(typeError) && !typeError)
                considerCandidate(item, seen, result);
        }
    }
}

void checkCancellation(const platform::CancellationToken& cancellation)
{
    if (cancellation.isCancelled())
        throw QuillfernError::operationCancelled();
}

struct Classified {
    const std::filesystem::path* url;
    const platform::FileType* type;
};

struct Group {
    std::vector<Classified> images;
    std::vector<Classified> movies;
    std::string displayName;
};

} // namespace

std::vector<std::filesystem::path> collectMediaFiles(const std::vector<std::filesystem::path>& chosen)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> result;
    std::unordered_set<std::string> seen;
    for (const auto& chosenURL : chosen) {
        std::error_code ec;
        const fs::file_status status = fs::status(chosenURL, ec);
        if (ec || !fs::exists(status))
            continue;
        const fs::path url = standardized(chosenURL);
        if (!fs::is_directory(status)) {
            considerCandidate(url, seen, result); // a file chosen directly is taken even when hidden
            continue;
        }
        collectFolder(url, seen, result);
    }
    sortByFinderName(result, [](const fs::path& p) -> const fs::path& { return p; });
    return result;
}

FinderPairingBatch pairMediaFilesSynchronously(const std::vector<std::filesystem::path>& files, FinderPairingMode mode,
                                               const platform::CancellationToken& cancellation)
{
    std::vector<Classified> images, movies;
    for (const auto& url : files) {
        checkCancellation(cancellation);
        const platform::FileType* type = typeOf(url);
        if (!type)
            continue;
        if (isImage(*type))
            images.push_back({&url, type});
        else if (isMovie(*type))
            movies.push_back({&url, type});
    }

    FinderPairingBatch batch;
    batch.mediaFileCount = static_cast<int>(images.size() + movies.size());

    // Keys compare as canonically normalized text, code point by code point.
    std::map<std::string, Group> groups;

    if (mode == FinderPairingMode::filename) {
        const auto add = [&groups](const Classified& c, bool image) {
            const std::string base = baseName(*c.url);
            Group& group = groups[canonical(lowerCased(base))];
            (image ? group.images : group.movies).push_back(c);
            group.displayName = base;
        };
        for (const auto& c : images)
            add(c, true);
        for (const auto& c : movies)
            add(c, false);
    } else {
        for (const auto& c : images) {
            checkCancellation(cancellation);
            const auto identifier = imageContentIdentifier(*c.url);
            if (!identifier || identifier->empty()) {
                batch.issues.push_back(fileName(*c.url) + ": image has no Live Photo content identifier.");
                continue;
            }
            Group& group = groups[canonical(*identifier)];
            group.images.push_back(c);
            group.displayName = *identifier;
        }
        for (const auto& c : movies) {
            checkCancellation(cancellation);
            std::optional<std::string> identifier;
            try {
                identifier = quickTimeContentIdentifier(*c.url);
            } catch (const QuillfernError& error) {
                if (error.isCancellation())
                    throw;
                batch.issues.push_back(fileName(*c.url) + ": could not read QuickTime pairing metadata ("
                                       + error.description() + ").");
                continue;
            } catch (const std::exception& error) {
                batch.issues.push_back(fileName(*c.url) + ": could not read QuickTime pairing metadata (" + error.what()
                                       + ").");
                continue;
            }
            if (!identifier || identifier->empty()) {
                batch.issues.push_back(fileName(*c.url) + ": movie has no Live Photo content identifier.");
                continue;
            }
            Group& group = groups[canonical(*identifier)];
            group.movies.push_back(c);
            group.displayName = *identifier;
        }
    }

    for (const auto& [key, group] : groups) {
        checkCancellation(cancellation);
        const std::string& name = group.displayName.empty() ? key : group.displayName;
        if (group.images.size() == 1 && group.movies.size() == 1) {
            FinderLivePhotoPair pair;
            pair.photoURL = *group.images.front().url;
            pair.videoURL = *group.movies.front().url;
            pair.photoTypeIdentifier = std::string(group.images.front().type->identifier);
            pair.videoTypeIdentifier = std::string(group.movies.front().type->identifier);
            pair.mode = mode;
            pair.matchKey = name;
            pair.creationDate = captureDate(pair.photoURL, pair.videoURL);
            batch.pairs.push_back(std::move(pair));
        } else {
            batch.issues.push_back(name + ": expected 1 image + 1 movie, found " + std::to_string(group.images.size())
                                   + " image(s) + " + std::to_string(group.movies.size()) + " movie(s).");
        }
    }

    sortByFinderName(batch.pairs, [](const FinderLivePhotoPair& p) -> const std::filesystem::path& { return p.photoURL; });
    return batch;
}

QCoro::Task<FinderPairingBatch> pairMediaFiles(std::vector<std::filesystem::path> files, FinderPairingMode mode,
                                               platform::CancellationToken cancellation)
{
    // Named locals: GCC 12 destroys a lambda with captures made in a co_await's full-expression twice.
    auto work = [files = std::move(files), mode, cancellation] {
        return pairMediaFilesSynchronously(files, mode, cancellation);
    };
    auto task = platform::runInBackground(std::move(work));
    co_return co_await std::move(task);
}

} // namespace quillfern::FinderLivePhotoPairReader
