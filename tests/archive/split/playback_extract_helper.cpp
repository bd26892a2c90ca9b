// Stages one archive with the lenient extractor in a process of its own and prints the two staged
// files, one per line: what another run of the application finds. Exit status 1 and the error on
// standard error when the extraction fails.
#include "quillfern/archive/playback_extractor.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    try {
        const auto staged = quillfern::KestrumPlaybackExtractor::extract(argv[1]);
        std::printf("%s\n%s\n", staged.photoURL.c_str(), staged.videoURL.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
