// One frame of a video file for a thumbnail, through FFmpeg: seek to the key frame at or before the
// time, decode up to the first frame at or after it (any frame is accepted when the stream ends
// first), turn it upright by the stream's display matrix and scale it into the bound. Only movie
// containers are opened, and only from the file.
#include "quillfern/share_ui/share_media_preview.h"

#include <QTransform>

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace quillfern {

namespace {

// FFmpeg's demuxers for the QuickTime/MP4 family and for Matroska/WebM.
constexpr const char* kVideoFrameContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";

[[noreturn]] void noFrame()
{
    throw ShareThumbnailError(ShareThumbnailError::Kind::couldNotGenerateVideoFrame);
}

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

QImage toImage(const AVFrame& frame, int pixelBound)
{
    const QSize full(frame.width, frame.height);
    if (full.isEmpty())
        noFrame();
    const QSize target = full.width() > pixelBound || full.height() > pixelBound
                           ? full.scaled(pixelBound, pixelBound, Qt::KeepAspectRatio).expandedTo(QSize(1, 1))
                           : full;
    std::unique_ptr<SwsContext, ScaleFreer> scale(
        sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), target.width(), target.height(),
                       AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scale)
        noFrame();
    QImage image(target, QImage::Format_RGB32);
    uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scale.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) <= 0)
        noFrame();
    return image;
}

// The clockwise rotation the stream asks for, in degrees (0, 90, 180 or 270).
int displayRotation(const AVStream& stream)
{
    const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 0;
    const double counterClockwise = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (std::isnan(counterClockwise))
        return 0;
    const int degrees = int(std::lround(-counterClockwise)) % 360;
    return ((degrees + 360) % 360 + 45) / 90 * 90 % 360;
}

} // namespace

QImage videoFrameAt(const std::filesystem::path& file, double seconds, int pixelBound)
{
    // The bytes came from someone else: only the containers a photo service keeps a video in, read
    // from the file itself. Playlists and scripts (HLS, DASH, concat) would otherwise open whatever
    // files and addresses they name.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kVideoFrameContainers, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* rawFormat = nullptr;
    const int opened = avformat_open_input(&rawFormat, file.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        noFrame();
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        noFrame();
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec)
        noFrame();
    AVStream* stream = format->streams[index];
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0
        || avcodec_open2(decoder.get(), codec, nullptr) < 0)
        noFrame();

    const AVRational base = stream->time_base;
    const int64_t target = base.num > 0 ? int64_t(seconds * base.den / base.num) : 0;
    if (seconds > 0)
        av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD); // a failed seek decodes from the start

    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVFrame, FrameFreer> best(av_frame_alloc());
    if (!packet || !frame || !best)
        noFrame();
    bool haveFrame = false;
    auto takeFrames = [&]() -> bool { // true once a frame at or after the target is held
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            av_frame_unref(best.get());
            av_frame_move_ref(best.get(), frame.get());
            haveFrame = true;
            const int64_t at = best->best_effort_timestamp;
            if (at == AV_NOPTS_VALUE || at >= target)
                return true;
        }
        return false;
    };
    bool done = false;
    while (!done && av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(decoder.get(), packet.get()) >= 0)
            done = takeFrames();
        av_packet_unref(packet.get());
    }
    if (!done) {
        avcodec_send_packet(decoder.get(), nullptr); // drain
        takeFrames();
    }
    if (!haveFrame)
        noFrame();
    QImage image = toImage(*best, pixelBound);
    if (const int rotation = displayRotation(*stream))
        image = image.transformed(QTransform().rotate(rotation));
    return image;
}

} // namespace quillfern
