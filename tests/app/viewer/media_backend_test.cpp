// The media backend's GStreamer: the registry the players use keeps no element that reads anything
// but local files, and the type finding that decides whether the player gets a paired video is
// GStreamer's own.
#include "media_backend.h"
#include "movie_bytes.h"
#include "test_support.h"
#include "viewer_fixtures.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace quillfern {
namespace {

const std::set<std::string> kAdaptiveDemuxers = {"hlsdemux2", "dashdemux2", "mssdemux2",
                                                 "hlsdemux",  "dashdemux",  "mssdemux"};

// The element factories in this process's registry that reach beyond local files: sources of URIs
// other than file: ones, and the adaptive-stream demuxers.
std::set<std::string> elementsReachingBeyondLocalFiles()
{
    std::set<std::string> found;
    GList* features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_ELEMENT_FACTORY);
    for (GList* item = features; item; item = item->next) {
        auto* factory = GST_ELEMENT_FACTORY(item->data);
        const std::string name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
        if (kAdaptiveDemuxers.count(name))
            found.insert(name);
        if (gst_element_factory_get_uri_type(factory) != GST_URI_SRC)
            continue;
        const gchar* const* protocols = gst_element_factory_get_uri_protocols(factory);
        for (; protocols && *protocols; ++protocols) {
            if (std::string(*protocols) != "file")
                found.insert(name);
        }
    }
    gst_plugin_feature_list_free(features);
    return found;
}

TEST(MediaBackend, LeavesGStreamerNoElementThatReachesBeyondLocalFiles)
{
    ASSERT_FALSE(MediaBackend::instance().isReady()) << "runs in a process of its own";
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    const std::set<std::string> before = elementsReachingBeyondLocalFiles();
    std::set<std::string> expected = kAdaptiveDemuxers;
    expected.insert({"souphttpsrc", "rtspsrc", "udpsrc"});
    for (const std::string& name : expected)
        EXPECT_EQ(before.count(name), 1u) << name << " is installed (gstreamer1.0-plugins-good and -bad)";

    MediaBackend::instance().prepare();
    ASSERT_TRUE(test::waitUntil([] { return MediaBackend::instance().isReady(); }, 120000));
    EXPECT_EQ(elementsReachingBeyondLocalFiles(), std::set<std::string>());
    EXPECT_EQ(gst_element_make_from_uri(GST_URI_SRC, "http://127.0.0.1/video.mp4", nullptr, nullptr), nullptr);
    GstElement* file = gst_element_make_from_uri(GST_URI_SRC, "file:///tmp/video.mov", nullptr, nullptr);
    EXPECT_NE(file, nullptr) << "local files are still read";
    if (file)
        gst_object_unref(file);

    // Loading a plugin for one of its elements registers all of its elements again.
    GstElement* sink = gst_element_factory_make("multiudpsink", nullptr);
    ASSERT_NE(sink, nullptr) << "the udp plugin's other elements stay";
    gst_object_unref(sink);
    EXPECT_EQ(elementsReachingBeyondLocalFiles(), std::set<std::string>());
    EXPECT_EQ(gst_element_factory_make("udpsrc", nullptr), nullptr);
}

// What decides is GStreamer's own type finding: the polyglot that is a QuickTime file by its boxes is
// a DASH manifest to it, and only what it takes for a QuickTime, MP4 or 3GPP movie is played.
TEST(PlayerMediaType, IsWhatGStreamersTypeFindingSays)
{
    test::TempDir dir;
    MediaBackend::instance().prepare();
    ASSERT_TRUE(test::waitUntil([] { return MediaBackend::instance().isReady(); }, 120000));
    const std::vector<std::uint8_t> phone = test::readFile(test::trainMov());
    const std::string address = "http://127.0.0.1:9/video.mp4";
    test::writeDashPolyglot(dir / "polyglot.mov", address);
    const struct {
        const char* what;
        std::optional<std::string> bytes; // none: the polyglot
        std::optional<std::string> type;
    } cases[] = {
        {"a phone's movie", std::string(phone.begin(), phone.end()), "video/quicktime"},
        {"the DASH polyglot", std::nullopt, "application/dash+xml"},
        {"a DASH manifest", test::dashManifest(address), "application/dash+xml"},
        {"an HLS playlist", test::hlsPlaylist(address), "application/x-hls"},
        {"a phone's movie behind a junk box",
         test::movieBox("junk", std::string(20, '\x01')) + std::string(phone.begin(), phone.end()), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = c.bytes ? dir / "video.mov" : dir / "polyglot.mov";
        if (c.bytes)
            test::writeFile(file, *c.bytes);
        const std::optional<std::string> type = playerMediaType(file);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(type && isMovieMediaType(*type), c.type == "video/quicktime");
    }

    const struct {
        const char* type;
        bool movie;
    } types[] = {
        {"video/quicktime", true},          {"application/x-3gp", true},  {"application/dash+xml", false},
        {"application/x-hls", false},       {"application/vnd.ms-sstr+xml", false},
        {"application/sdp", false},         {"video/mj2", false},         {"audio/x-m4a", false},
        {"video/quicktime-reference", false}, {"", false},
    };
    for (const auto& t : types)
        EXPECT_EQ(isMovieMediaType(t.type), t.movie) << t.type;
}

} // namespace
} // namespace quillfern
