// Creates Live Photo assets in a loop until it is killed, or kills itself (SIGKILL) when a creation
// reaches a given fraction of its progress.
//   photos_crash_helper LIBRARY PHOTO VIDEO KILL_AT
// KILL_AT < 0: never kills itself; prints "ready" once the library is open and "committed" after each
// creation.
#include "quillfern/photos/photo_library.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quillfern::photos;

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    double killAt = std::atof(argv[4]);
    auto library = PhotoLibrary::open(argv[1]);
    library->setAuthorization(AuthorizationStatus::authorized);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0;; ++i) {
        AssetCreationRequest request;
        request.creationDate = Timestamp(std::chrono::milliseconds(1'700'000'000'000LL + i));
        request.resources = {{ResourceType::photo, argv[2], "IMG_" + std::to_string(i) + ".HEIC", "public.heic"},
                             {ResourceType::pairedVideo, argv[3], "IMG_" + std::to_string(i) + ".MOV",
                              "com.apple.quicktime-movie"}};
        request.progress = [killAt](double f) {
            if (killAt >= 0 && f >= killAt)
                std::raise(SIGKILL);
        };
        library->createAsset(request);
        if (killAt < 0) {
            std::printf("committed\n");
            std::fflush(stdout);
        }
    }
}
