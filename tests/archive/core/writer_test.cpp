#include "quillfern/archive/reader.h"
#include "quillfern/archive/writer.h"

#include "archive_fixtures.h"
#include "file_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quillfern;
using namespace std::chrono;
using test::describe;

namespace {

KestrumArchiveInput inputFor(const fs::path& photo, const fs::path& video, const std::string& photoType,
                             const std::string& videoType)
{
    KestrumArchiveInput input;
    input.asset.creationDate = KestrumDate(sys_days(2020y / May / 4) + 22h + 39min + 11s);
    input.asset.location = KestrumLocation{40.7128, -74.006};
    input.photo = {KestrumResourceRole::photo, "photo", photo.filename().string(), photoType, photo};
    input.pairedVideo = {KestrumResourceRole::pairedVideo, "pairedVideo", video.filename().string(), videoType, video};
    return input;
}

struct SmallInputs {
    test::TempDir dir;
    KestrumArchiveInput input;
    fs::path output = dir / "out.kestrum";
    SmallInputs(std::size_t photoSize = 10, std::size_t videoSize = 30)
    {
        test::writeFile(dir / "p.jpg", test::patternBytes(photoSize, 1));
        test::writeFile(dir / "v.mov", test::patternBytes(videoSize, 2));
        input = inputFor(dir / "p.jpg", dir / "v.mov", "public.jpeg", "com.apple.quicktime-movie");
    }
};

// Tells when a descriptor of a file that was opened for reading only is closed (inotify).
class ClosesOf {
public:
    explicit ClosesOf(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_CLOSE_NOWRITE) < 0)
            ADD_FAILURE() << "Cannot watch " << file << ": " << std::strerror(errno);
    }
    ~ClosesOf()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ClosesOf(const ClosesOf&) = delete;
    ClosesOf& operator=(const ClosesOf&) = delete;

    // Waits for the next close (a minute at most); false when none came.
    bool waitForOne()
    {
        alignas(inotify_event) char events[4096];
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            const int n = ::poll(&ready, 1, 60000);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            const ssize_t got = ::read(fd_, events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->mask & IN_CLOSE_NOWRITE)
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

// What a write ended with: its error's text and code (a file system error's), or "no error".
struct Outcome {
    std::string text = "no error";
    std::error_code code;
};

Outcome outcomeOf(const std::function<void()>& write)
{
    Outcome outcome;
    try {
        write();
    } catch (const fs::filesystem_error& e) {
        outcome = {e.what(), e.code()};
    } catch (const std::exception& e) {
        outcome.text = std::string("other error: ") + e.what();
    }
    return outcome;
}

// Runs `work` on a thread of its own whose flushes of file data (fdatasync, by it and by the threads
// it starts) go through the kernel's seccomp user notification to this thread: the first one fails
// with EIO, as the kernel reports a failed write-back to one flush of a file only, and every later
// one is carried out as asked. Returns false when this kernel or its sandbox has no such
// notifications (then `work` has not run); `flushers` gets the thread of each flush, in order, and
// `worker` the thread `work` ran on.
bool runWithTheFirstFlushFailing(const std::function<void()>& work, std::vector<pid_t>& flushers, pid_t& worker)
{
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    constexpr std::uint32_t arch = 0; // no filter is written here for other machines
#endif
    seccomp_notif_sizes sizes{};
    if (arch == 0 || ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return false;
    std::promise<int> listener;
    std::future<int> listenerReady = listener.get_future();
    const int done = ::eventfd(0, EFD_CLOEXEC);
    if (done < 0)
        return false;
    std::thread thread([&] {
        worker = static_cast<pid_t>(::syscall(SYS_gettid));
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Only this thread and those it starts give up gaining privileges (needed without CAP_SYS_ADMIN).
        const int fd = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            ? -1
            : static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        listener.set_value(fd);
        if (fd >= 0)
            work();
        const std::uint64_t one = 1;
        (void)!::write(done, &one, sizeof one);
    });
    const int fd = listenerReady.get();
    std::vector<std::uint8_t> notification(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<std::uint8_t> response(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    for (bool finished = fd < 0; !finished;) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0)
            continue; // EINTR
        if (ready[0].revents & POLLIN) {
            std::fill(notification.begin(), notification.end(), 0);
            auto* asked = reinterpret_cast<seccomp_notif*>(notification.data());
            if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, asked) != 0)
                continue; // the asking thread went away
            std::fill(response.begin(), response.end(), 0);
            auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
            answer->id = asked->id;
            if (flushers.empty())
                answer->error = -EIO;
            else
                answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            flushers.push_back(static_cast<pid_t>(asked->pid));
            (void)::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, answer);
        } else if (ready[1].revents & POLLIN) {
            finished = true;
        }
    }
    thread.join();
    ::close(done);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A small ext4 file system (no journal) on a loop device whose backing file lies sparse on a tmpfs of
// the same size, mounted in a mount namespace of this test process only (gone with it). Once the
// tmpfs is filled, blocks written before keep being written, but any block written to the disk for
// the first time fails as a real disk's write error does: the kernel reports it to one flush of the
// file. Needs root with loop devices and mkfs.ext4; `unavailable` says why not, else it is empty.
struct DiskThatFillsUp {
    test::TempDir dir;
    fs::path backing = dir / "backing";
    fs::path mounted = dir / "disk";
    std::string unavailable;
    bool tmpfsMounted = false;
    bool diskMounted = false;

    DiskThatFillsUp()
    {
        fs::create_directory(backing);
        fs::create_directory(mounted);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            unavailable = std::string("no mount namespace of its own (needs root, one thread): ") + std::strerror(errno);
            return;
        }
        if (::mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=64m") != 0) {
            unavailable = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        tmpfsMounted = true;
        const fs::path image = backing / "image";
        int rc = -1;
        std::string out = test::runCommand("truncate -s 64M '" + image.string() + "' && mkfs.ext4 -q -F -b 4096 -O ^has_journal "
                                           "-E nodiscard,lazy_itable_init=0 '" + image.string() + "' 2>&1", &rc);
        if (rc != 0) {
            unavailable = "cannot make the file system: " + out;
            return;
        }
        out = test::runCommand("mount -o loop '" + image.string() + "' '" + mounted.string() + "' 2>&1", &rc);
        if (rc != 0) {
            unavailable = "no loop device: " + out;
            return;
        }
        diskMounted = true;
    }
    ~DiskThatFillsUp()
    {
        if (diskMounted)
            ::umount2(mounted.c_str(), MNT_DETACH);
        if (tmpfsMounted)
            ::umount2(backing.c_str(), MNT_DETACH);
    }
    DiskThatFillsUp(const DiskThatFillsUp&) = delete;
    DiskThatFillsUp& operator=(const DiskThatFillsUp&) = delete;

    // Writes what `file` has so far to the disk (its blocks stay writable), then takes all room left
    // on the tmpfs.
    bool fillUpAfter(const fs::path& file) const
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool written = fd >= 0
            && ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
        if (fd >= 0)
            ::close(fd);
        struct statvfs room {};
        if (!written || ::statvfs(backing.c_str(), &room) != 0)
            return false;
        const int filler = ::open((backing / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool filled = filler >= 0
            && ::posix_fallocate(filler, 0, static_cast<off_t>(room.f_bavail * room.f_bsize)) == 0;
        if (filler >= 0)
            ::close(filler);
        return filled && ::statvfs(backing.c_str(), &room) == 0 && room.f_bavail == 0;
    }
};

} // namespace

TEST(KestrumWriterTest, RealPairsRoundTripByteForByte)
{
    const struct {
        const char* photo;
        const char* video;
        const char* photoType;
    } pairs[] = {
        {"lychee-iphone6s-jpeg/train.jpg", "lychee-iphone6s-jpeg/train.mov", "public.jpeg"},
        {"heic/IMG_2927.HEIC", "negative/meta.mov", "public.heic"},
    };
    for (const auto& pair : pairs) {
        test::TempDir dir;
        const fs::path photo = test::realFixture(pair.photo);
        const fs::path video = test::realFixture(pair.video);
        const fs::path output = dir / "live.kestrum";
        std::vector<double> progress;
        const auto report = KestrumWriter::write(inputFor(photo, video, pair.photoType, "com.apple.quicktime-movie"),
                                                 output, [&](double v) { progress.push_back(v); });
        EXPECT_EQ(report.status, "VERIFIED");
        ASSERT_EQ(report.resources.size(), 2u);

        // Digests equal sha256sum of the inputs.
        for (int i = 0; i < 2; ++i) {
            const fs::path input = i == 0 ? photo : video;
            const std::string sum = test::runCommand("sha256sum '" + input.string() + "'").substr(0, 64);
            EXPECT_EQ(report.resources[i].sha256, sum);
            EXPECT_EQ(report.resources[i].length, fs::file_size(input));
        }
        EXPECT_EQ(report.resources[0].role, KestrumResourceRole::photo);
        EXPECT_EQ(report.resources[1].role, KestrumResourceRole::pairedVideo);

        // Progress: 0.25, 0.4, 0.45, rising copy values ending at 0.85, then 1.0.
        ASSERT_GE(progress.size(), 5u);
        EXPECT_DOUBLE_EQ(progress[0], 0.25);
        EXPECT_DOUBLE_EQ(progress[1], 0.4);
        EXPECT_DOUBLE_EQ(progress[2], 0.45);
        EXPECT_NEAR(progress[progress.size() - 2], 0.85, 1e-12);
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

        // The manifest is stored with its keys in order and read back equal.
        const KestrumReader reader(output);
        const auto bytes = test::readFile(output);
        const std::string manifestText(bytes.begin() + 24, bytes.begin() + 24 + reader.header().manifestLength);
        std::vector<std::size_t> at;
        for (const char* key : {"\"asset\"", "\"creationDate\"", "\"location\"", "\"latitude\"", "\"longitude\"",
                                "\"format\"", "\"resources\"", "\"length\"", "\"offset\"", "\"originalFilename\"",
                                "\"phAssetResourceType\"", "\"role\"", "\"sha256\"", "\"uniformTypeIdentifier\"",
                                "\"version\"", "\"major\"", "\"minor\""})
            at.push_back(manifestText.find(key));
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << manifestText;
        EXPECT_NE(manifestText.find("\"2020-05-04T22:39:11Z\""), std::string::npos);
        EXPECT_EQ(reader.manifest().asset.location, (KestrumLocation{40.7128, -74.006}));
        EXPECT_EQ(reader.fileLength(), reader.payloadStart() + fs::file_size(photo) + fs::file_size(video));

        // The extracted resources are the inputs byte for byte.
        const auto files = reader.extractResources(dir / "extracted");
        int rc = -1;
        test::runCommand("cmp '" + files.at(KestrumResourceRole::photo).string() + "' '" + photo.string() + "'", &rc);
        EXPECT_EQ(rc, 0);
        test::runCommand("cmp '" + files.at(KestrumResourceRole::pairedVideo).string() + "' '" + video.string() + "'",
                         &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(files.at(KestrumResourceRole::photo).filename(), photo.filename());
    }
}

TEST(KestrumWriterTest, SmallPayloadLayoutAndProgress)
{
    SmallInputs s;
    std::vector<double> progress;
    KestrumWriter::write(s.input, s.output, [&](double v) { progress.push_back(v); });
    const std::vector<double> expected{0.25, 0.4, 0.45, 0.55, 0.85, 1.0};
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(progress[i], expected[i], 1e-12) << i;
    const KestrumReader reader(s.output);
    EXPECT_EQ(reader.manifest().resources[0].offset, 0u);
    EXPECT_EQ(reader.manifest().resources[1].offset, 10u);
    EXPECT_EQ(reader.fileLength() - reader.payloadStart(), 40u);
    const auto bytes = test::readFile(s.output);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 8, "QFRNKSTM"));
}

TEST(KestrumWriterTest, RefusedInputsLeaveNothingBehind)
{
    const struct {
        const char* name;
        std::function<void(KestrumArchiveInput&)> change;
        std::string description;
    } cases[] = {
        {"video type name", [](KestrumArchiveInput& in) { in.pairedVideo.phAssetResourceType = "video"; },
         "INVALID_RESOURCE_TABLE: Kestrum v1 requires photo followed by pairedVideo."},
        {"swapped roles", [](KestrumArchiveInput& in) { std::swap(in.photo, in.pairedVideo); },
         "INVALID_RESOURCE_TABLE: Kestrum v1 requires photo followed by pairedVideo."},
        {"empty type", [](KestrumArchiveInput& in) { in.photo.uniformTypeIdentifier.clear(); },
         "INVALID_RESOURCE_TABLE: Resource metadata must not be empty."},
        {"empty name", [](KestrumArchiveInput& in) { in.pairedVideo.originalFilename.clear(); },
         "INVALID_RESOURCE_TABLE: Resource metadata must not be empty."},
        {"missing photo", [](KestrumArchiveInput& in) { in.photo.fileURL += ".missing"; }, ""},
        {"photo is a folder", [](KestrumArchiveInput& in) { in.photo.fileURL = in.photo.fileURL.parent_path(); },
         ""},
        {"non-finite latitude", [](KestrumArchiveInput& in) { in.asset.location->latitude = INFINITY; },
         "INVALID_MANIFEST: The manifest could not be encoded: the location coordinates must be finite numbers."},
        {"NaN longitude", [](KestrumArchiveInput& in) { in.asset.location->longitude = NAN; },
         "INVALID_MANIFEST: The manifest could not be encoded: the location coordinates must be finite numbers."},
        {"empty video", [](KestrumArchiveInput& in) { test::writeFile(in.pairedVideo.fileURL, std::string()); },
         "INVALID_RESOURCE_TABLE: pairedVideo metadata is invalid."},
    };
    for (const auto& c : cases) {
        SmallInputs s;
        c.change(s.input);
        const std::string got = describe([&] { KestrumWriter::write(s.input, s.output); });
        if (c.description.empty()) {
            EXPECT_NE(got, "no error") << c.name;
            if (std::string(c.name) == "photo is a folder") {
                EXPECT_EQ(got, "IO_FAILURE: Expected a regular file at " + s.dir.path().filename().string() + ".");
            }
        } else {
            EXPECT_EQ(got, c.description) << c.name;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.output))) << c.name;
    }

    SmallInputs s;
    EXPECT_EQ(describe([&] { KestrumWriter::write(s.input, s.dir / "no-such-folder" / "x.kestrum"); }),
              "IO_FAILURE: Could not create the archive output file at " + (s.dir / "no-such-folder" / "x.kestrum").string()
                  + ".");
}

TEST(KestrumWriterTest, ExistingOutputIsNeverTouched)
{
    SmallInputs s;
    test::writeFile(s.output, std::string("precious"));
    EXPECT_EQ(describe([&] { KestrumWriter::write(s.input, s.output); }), "DESTINATION_EXISTS: out.kestrum");
    EXPECT_EQ(test::readFile(s.output), std::vector<std::uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));

    // A dangling symbolic link counts as existing and is not followed.
    fs::create_symlink(s.dir / "target-of-link", s.dir / "link.kestrum");
    EXPECT_EQ(describe([&] { KestrumWriter::write(s.input, s.dir / "link.kestrum"); }),
              "DESTINATION_EXISTS: link.kestrum");
    EXPECT_FALSE(fs::exists(s.dir / "target-of-link"));

    // A file that appears while the inputs are hashed is neither truncated nor removed.
    fs::path late = s.dir / "late.kestrum";
    EXPECT_EQ(describe([&] {
                  KestrumWriter::write(s.input, late, [&](double v) {
                      if (v == 0.25)
                          test::writeFile(late, std::string("someone else's"));
                  });
              }),
              "DESTINATION_EXISTS: late.kestrum");
    EXPECT_EQ(test::readFile(late).size(), 14u);
}

TEST(KestrumWriterTest, CancellationRemovesTheOutputAndClosesEverything)
{
    // 24 MiB of video: several chunks, so the copy and the verification can be cut in the middle.
    SmallInputs s(1 << 20, 24 << 20);
    const struct {
        const char* phase;
        std::function<bool(double)> cancelAt;
    } phases[] = {
        {"before hashing", [](double) { return true; }},
        {"hashing the video", [](double v) { return v == 0.25; }},
        {"copying", [](double v) { return v > 0.5 && v < 0.85; }},
        {"verifying", [](double v) { return v >= 0.85 - 1e-12 && v < 1.0; }},
    };
    for (const auto& p : phases) {
        platform::CancellationSource source;
        if (std::string(p.phase) == "before hashing")
            source.cancel();
        const int descriptors = test::openDescriptorCount();
        EXPECT_EQ(describe([&] {
                      KestrumWriter::write(s.input, s.output, [&](double v) {
                          if (p.cancelAt(v))
                              source.cancel();
                      }, source.token());
                  }),
                  "OPERATION_CANCELLED: The operation was cancelled.")
            << p.phase;
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.output))) << p.phase;
        EXPECT_EQ(test::openDescriptorCount(), descriptors) << p.phase;
    }
}

TEST(KestrumWriterTest, FailureNeverRemovesAFileThatReplacedTheOutput)
{
    SmallInputs s(1 << 20, 12 << 20);
    platform::CancellationSource source;
    bool swapped = false;
    EXPECT_EQ(describe([&] {
                  KestrumWriter::write(s.input, s.output, [&](double v) {
                      if (v > 0.5 && !swapped) {
                          swapped = true;
                          fs::rename(s.output, s.dir / "moved-away");
                          test::writeFile(s.output, std::string("new owner"));
                          source.cancel();
                      }
                  }, source.token());
              }),
              "OPERATION_CANCELLED: The operation was cancelled.");
    EXPECT_EQ(test::readFile(s.output).size(), 9u);
}

TEST(KestrumWriterTest, SourceChangedAfterHashingFailsVerification)
{
    SmallInputs s;
    EXPECT_EQ(describe([&] {
                  KestrumWriter::write(s.input, s.output, [&](double v) {
                      if (v == 0.4) {
                          std::ofstream(s.input.pairedVideo.fileURL, std::ios::app) << 'x';
                      }
                  });
              }),
              "INVALID_RESOURCE_TABLE: The payload contains unreferenced trailing bytes.");
    EXPECT_FALSE(fs::exists(s.output));

    // The photo is read while it is copied: one replaced (same size) before that is kept as it was
    // read, and the archive's digest is that of the bytes it holds.
    SmallInputs t;
    const auto newPhoto = test::patternBytes(10, 99);
    const KestrumVerificationReport report = KestrumWriter::write(t.input, t.output, [&](double v) {
        if (v == 0.4)
            test::writeFile(t.input.photo.fileURL, newPhoto);
    });
    EXPECT_EQ(report.resources.at(0).sha256, sha256Hex(newPhoto));
    const KestrumReader reader(t.output);
    EXPECT_EQ(reader.verify().at(0).sha256, sha256Hex(newPhoto));
}

TEST(KestrumWriterTest, ManifestSizeLimitIsExact)
{
    // Measure the manifest with a one-character video name, then grow the name to hit the limit.
    SmallInputs s;
    s.input.pairedVideo.originalFilename = "v";
    KestrumWriter::write(s.input, s.output);
    const std::uint64_t base = KestrumReader(s.output).header().manifestLength;

    // A name as long as a manifest's strings may be is written; a longer one, up to the size limit,
    // is refused as the strict reader would refuse it, before any file exists.
    SmallInputs longest;
    longest.input.pairedVideo.originalFilename = std::string(4096, 'v');
    KestrumWriter::write(longest.input, longest.output);
    EXPECT_EQ(KestrumReader(longest.output).header().manifestLength, base + 4095);
    const std::string tooLong = "INVALID_MANIFEST: The manifest JSON is invalid: the data holds a string longer than 4096 bytes.";
    for (const std::uint64_t length : {std::uint64_t{4097}, kKestrumMaxManifestLength - base + 1}) {
        SmallInputs atLimit;
        atLimit.input.pairedVideo.originalFilename = std::string(length, 'v');
        EXPECT_EQ(describe([&] { KestrumWriter::write(atLimit.input, atLimit.output); }), tooLong) << length;
        EXPECT_FALSE(fs::exists(atLimit.output));
    }

    SmallInputs over;
    over.input.pairedVideo.originalFilename = std::string(kKestrumMaxManifestLength - base + 2, 'v');
    EXPECT_EQ(describe([&] { KestrumWriter::write(over.input, over.output); }),
              "INVALID_MANIFEST: The manifest exceeds the v1 size limit.");
    EXPECT_FALSE(fs::exists(over.output));
}

TEST(KestrumWriterTest, SourceWrittenToDuringTheCopyFailsAndLeavesNothing)
{
    // Each source is changed once, at the first progress value after the named number of bytes was
    // copied (the photo of 1 MiB is one chunk; the video has six). The copy waits there until the
    // sources' own hashing has read the whole source and closed it, so what that hashing saw never
    // depends on how far it had got: it saw the source as it was. Bytes written behind the copy then
    // leave an archive whose digests agree with what was copied, and only the source's change times
    // tell; bytes written ahead of the copy, or appended, would also fail as a digest or length
    // mismatch, but the user is told what happened: the file changed while it was copied. Its
    // modification time is set an hour back first, so that any write moves it whatever the clock's
    // resolution.
    const struct {
        const char* name;
        bool video;
        std::uint64_t afterCopied;
        std::uint64_t at; // where the bytes are written in the source; past the end appends
    } cases[] = {
        {"photo, after its copy", false, 1 << 20, 0},
        {"video, behind the copy", true, (1 << 20) + (8 << 20), 0},
        {"video, ahead of the copy", true, (1 << 20) + (4 << 20), 20 << 20},
        {"video, grown", true, (1 << 20) + (4 << 20), 24 << 20},
    };
    for (const auto& c : cases) {
        SmallInputs s(1 << 20, 24 << 20);
        const fs::path source = c.video ? s.input.pairedVideo.fileURL : s.input.photo.fileURL;
        fs::last_write_time(source, fs::last_write_time(source) - 1h);
        const std::string name = source.filename().string();
        ClosesOf hashed(source);
        const int descriptors = test::openDescriptorCount();
        const std::uint64_t total = (1 << 20) + (24 << 20);
        bool changed = false;
        bool hashedFirst = false;
        const std::string got = describe([&] {
            KestrumWriter::write(s.input, s.output, [&](double v) {
                const double copied = (v - 0.45) / 0.4 * static_cast<double>(total);
                if (changed || v <= 0.45 || v >= 1.0 || copied + 0.5 < static_cast<double>(c.afterCopied))
                    return;
                changed = true;
                // The copy holds the source open until its end: a close meanwhile is the hashing's.
                hashedFirst = hashed.waitForOne();
                std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
                file.seekp(static_cast<std::streamoff>(c.at));
                file << "changed";
            });
        });
        EXPECT_TRUE(changed) << c.name;
        EXPECT_TRUE(hashedFirst) << c.name << ": the source was never hashed to its end";
        EXPECT_EQ(got, "IO_FAILURE: The file " + name + " changed while it was copied into the archive.") << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.output))) << c.name;
        EXPECT_EQ(test::openDescriptorCount(), descriptors) << c.name;
    }
}

TEST(KestrumWriterTest, AFlushThatFailsWhileTheLastBytesAreHashedFailsTheWrite)
{
    // The copy is flushed while its last bytes are hashed; when that flush fails, the final flush
    // finds nothing left to report (the kernel told the failure once), so the write must fail on
    // the error kept from the first one and remove what it wrote.
    SmallInputs s(1 << 20, 6 << 20);
    Outcome got;
    std::vector<pid_t> flushers;
    pid_t writer = 0;
    const bool ran = runWithTheFirstFlushFailing(
        [&] { got = outcomeOf([&] { KestrumWriter::write(s.input, s.output); }); }, flushers, writer);
    if (!ran)
        GTEST_SKIP() << "This kernel or sandbox has no seccomp user notification to fail a flush with.";
    EXPECT_NE(got.text.find("Cannot synchronize the archive"), std::string::npos) << got.text;
    EXPECT_EQ(got.code, std::errc::io_error) << got.text;
    // One flush only failed, and it was the background one (another thread than the writer's); the
    // final flush, on the writer's thread, was never reached.
    ASSERT_FALSE(flushers.empty());
    EXPECT_NE(flushers.front(), writer);
    EXPECT_EQ(flushers.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.output)));
}

TEST(KestrumWriterTest, ADiskThatFailsToWriteTheCopyFailsTheWrite)
{
    // The same on a real disk: the photo reaches the disk, then the disk has no room left for the
    // video. The flush made while the last bytes are hashed meets the failed write-back; the final
    // flush writes only the filled-in manifest, over blocks that were written before, and succeeds.
    // The archive reads back whole from memory, but the video's blocks on the disk were never
    // written: the write must fail and leave nothing.
    DiskThatFillsUp disk;
    if (!disk.unavailable.empty())
        GTEST_SKIP() << "No disk to fail: " << disk.unavailable;
    SmallInputs s(1 << 20, 2 << 20);
    const fs::path output = disk.mounted / "out.kestrum";
    bool filled = false;
    bool asked = false;
    const Outcome got = outcomeOf([&] {
        KestrumWriter::write(s.input, output, [&](double v) {
            // The first progress of the copy comes once the photo (one chunk) is in the file.
            if (v > 0.45 && v < 0.85 && !asked) {
                asked = true;
                filled = disk.fillUpAfter(output);
            }
        });
    });
    ASSERT_TRUE(filled) << "the disk could not be filled up";
    EXPECT_NE(got.text.find("Cannot synchronize the archive"), std::string::npos) << got.text;
    EXPECT_TRUE(got.code == std::errc::no_space_on_device || got.code == std::errc::io_error) << got.text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
}

TEST(BackgroundFlushTest, ItsErrorIsKeptForTheEnd)
{
    // The kernel tells a failed write-back to one flush only; the one made while the copy is hashed
    // must not lose it. A pipe cannot be flushed, so its flush fails.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
        detail::BackgroundFlush flush(pipeFds[1]);
        EXPECT_FALSE(flush.finish()); // never started
    }
    {
        detail::BackgroundFlush flush(pipeFds[1]);
        flush.start();
        flush.start(); // once only
        EXPECT_EQ(flush.finish(), std::errc::invalid_argument);
        EXPECT_EQ(flush.finish(), std::errc::invalid_argument); // asked again, still there
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}
