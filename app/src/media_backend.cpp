#include "media_backend.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <gst/gst.h>

#include <algorithm>
#include <array>

namespace quillfern {

namespace {

// The adaptive-stream demuxers of gstreamer1.0-plugins-good ("2", rank primary + 1, with an HTTP
// client of their own) and of gstreamer1.0-plugins-bad. Given a playlist or a manifest, each fetches
// the segments it names.
constexpr std::array<std::string_view, 6> kAdaptiveDemuxers = {"hlsdemux2", "dashdemux2", "mssdemux2",
                                                                "hlsdemux",  "dashdemux",  "mssdemux"};

// Whether GStreamer files the element under adaptive streaming ("Codec/Demuxer/Adaptive"), as it
// does every demuxer of that kind.
bool classedAdaptive(GstElementFactory* factory)
{
    const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (!klass)
        return false;
    gchar** parts = g_strsplit(klass, "/", -1);
    const bool adaptive = g_strv_contains(parts, "Adaptive");
    g_strfreev(parts);
    return adaptive;
}

// Whether an element of this feature could read anything but a local file: a source for URIs of
// some protocol besides file:, or an adaptive-stream demuxer.
bool reachesBeyondLocalFiles(GstPluginFeature* feature)
{
    if (!GST_IS_ELEMENT_FACTORY(feature))
        return false;
    auto* factory = GST_ELEMENT_FACTORY(feature);
    const std::string_view name = gst_plugin_feature_get_name(feature);
    if (std::find(kAdaptiveDemuxers.begin(), kAdaptiveDemuxers.end(), name) != kAdaptiveDemuxers.end()
        || classedAdaptive(factory))
        return true;
    if (gst_element_factory_get_uri_type(factory) != GST_URI_SRC)
        return false;
    const gchar* const* protocols = gst_element_factory_get_uri_protocols(factory);
    if (!protocols || !*protocols)
        return true; // a source for URIs of no stated protocol
    for (; *protocols; ++protocols) {
        if (g_ascii_strcasecmp(*protocols, "file") != 0)
            return true;
    }
    return false;
}

gboolean reachesBeyondLocalFilesFilter(GstPluginFeature* feature, gpointer)
{
    return reachesBeyondLocalFiles(feature) ? TRUE : FALSE;
}

// A plugin loaded for one of its elements registers all of them again, the removed ones included
// (the udp plugin brings udpsrc back with multiudpsink): they go again as they come.
void featureAdded(GstRegistry* registry, GstPluginFeature* feature, gpointer)
{
    if (reachesBeyondLocalFiles(feature))
        gst_registry_remove_feature(registry, feature);
}

// Leaves GStreamer's registry of this process only elements that read local files (see
// media_backend.h). Runs once, after GStreamer's initialisation and before any player exists.
void keepMediaLocal()
{
    GstRegistry* registry = gst_registry_get();
    g_signal_connect(registry, "feature-added", G_CALLBACK(featureAdded), nullptr);
    GList* removed = gst_registry_feature_filter(registry, &reachesBeyondLocalFilesFilter, FALSE, nullptr);
    for (GList* item = removed; item; item = item->next)
        gst_registry_remove_feature(registry, GST_PLUGIN_FEATURE(item->data));
    gst_plugin_feature_list_free(removed);
}

// How long the type finding may take before the file counts as of no known type: it reads a few
// megabytes at most, and the bound only catches a hang.
constexpr GstClockTime kTypeFindingLimit = 60 * GST_SECOND;

} // namespace

MediaBackend& MediaBackend::instance()
{
    static MediaBackend* const backend = new MediaBackend(QCoreApplication::instance());
    return *backend;
}

void MediaBackend::prepare()
{
    if (started_)
        return;
    started_ = true;
    auto* watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Also when GStreamer could not start: the players then report their own errors.
        ready_ = true;
        emit ready();
    });
    // GStreamer's own lock makes a later initialisation by Qt wait for this one and then return.
    watcher->setFuture(QtConcurrent::run([] {
        if (gst_init_check(nullptr, nullptr, nullptr) == FALSE)
            return false;
        keepMediaLocal();
        return true;
    }));
}

void MediaBackend::whenReady(QObject* context, std::function<void()> then)
{
    if (ready_) {
        then();
        return;
    }
    connect(this, &MediaBackend::ready, context, std::move(then), Qt::SingleShotConnection);
    prepare();
}

std::optional<std::string> playerMediaType(const std::filesystem::path& file)
{
    if (!gst_is_initialized())
        return std::nullopt;
    // The players' pipelines read a local file with the file: source and find its type with the
    // same element, which also takes the file's extension into account.
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* finder = gst_element_factory_make("typefind", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    std::optional<std::string> found;
    if (!source || !finder || !sink) {
        for (GstElement* element : {source, finder, sink})
            if (element)
                gst_object_unref(element);
        gst_object_unref(pipeline);
        return found;
    }
    g_object_set(source, "location", file.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, finder, sink, nullptr);
    if (gst_element_link_many(source, finder, sink, nullptr)
        && gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE) {
        // Paused once the type is found and the first buffer has reached the sink, failed when no
        // type finder knows the file.
        gst_element_get_state(pipeline, nullptr, nullptr, kTypeFindingLimit);
        GstCaps* caps = nullptr;
        g_object_get(finder, "caps", &caps, nullptr);
        if (caps && !gst_caps_is_empty(caps) && !gst_caps_is_any(caps))
            found = gst_structure_get_name(gst_caps_get_structure(caps, 0));
        if (caps)
            gst_caps_unref(caps);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return found;
}

bool isMovieMediaType(std::string_view mediaType)
{
    // QuickTime and MP4 (any variant: "iso" for MP4, M4V and 3GPP2 brands), and 3GPP movies.
    return mediaType == "video/quicktime" || mediaType == "application/x-3gp";
}

} // namespace quillfern
