#include "quillfern/workspace/area_scale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillfern {

namespace {

QImage smoothlyScaled(const QImage& image, QSize size, QRect cut)
{
    const QImage scaled = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return cut == scaled.rect() ? scaled : scaled.copy(cut);
}

#if defined(__SSE2__)

constexpr int kUnit = 1 << 14; // the weights of one new pixel add up to this

// For each new pixel along one direction: the first old pixel it covers and the weights of the
// old pixels from there, in pairs (a last odd one is paired with a weight of 0).
struct Taps {
    std::vector<int> first;
    std::vector<int> pairs;
    std::vector<std::int32_t> weights; // two 16-bit weights a pair, `stride` pairs per new pixel
    int stride = 0;
    int most = 0;    // the most pairs a new pixel has
    int lowest = 0;  // the first old pixel any new one reads
    int highest = 0; // one past the last
};

// New pixels `begin` to `begin + count` of a line scaled from `oldLength` to `newLength` pixels.
Taps makeTaps(int oldLength, int newLength, int begin, int count)
{
    const double scale = double(oldLength) / newLength;
    Taps taps;
    taps.stride = (int(std::ceil(scale)) + 2) / 2 + 1;
    taps.first.resize(count);
    taps.pairs.resize(count);
    taps.weights.assign(std::size_t(count) * taps.stride, 0);
    taps.lowest = oldLength;
    std::vector<int> weights;
    for (int i = 0; i < count; ++i) {
        const double from = std::clamp((begin + i) * scale, 0.0, double(oldLength));
        const double to = std::clamp((begin + i + 1) * scale, from, double(oldLength));
        const int first = std::min(int(std::floor(from)), oldLength - 1);
        const int end = std::clamp(int(std::ceil(to)), first + 1, std::min(oldLength, first + 2 * taps.stride));
        const double span = to > from ? to - from : 1.0;
        weights.assign(std::size_t(end - first), 0);
        int total = 0;
        for (int k = 0; k < end - first; ++k) {
            const double covered = std::min(to, double(first + k + 1)) - std::max(from, double(first + k));
            weights[k] = int(std::lround(std::max(0.0, covered) / span * kUnit));
            total += weights[k];
        }
        // What rounding left over goes to the largest weight: the weights add up to exactly one unit,
        // so an even colour stays exactly that colour.
        *std::max_element(weights.begin(), weights.end()) += kUnit - total;
        taps.first[i] = first;
        taps.pairs[i] = int(weights.size() + 1) / 2;
        for (std::size_t k = 0; k < weights.size(); ++k) {
            std::int32_t& pair = taps.weights[std::size_t(i) * taps.stride + k / 2];
            pair |= std::int32_t(std::uint32_t(weights[k]) << (16 * (k % 2)));
        }
        taps.most = std::max(taps.most, taps.pairs[i]);
        taps.lowest = std::min(taps.lowest, first);
        taps.highest = std::max(taps.highest, end);
    }
    return taps;
}

// Thumbnails come in a few sizes, each scaled the same way many times over: a thread keeps the
// taps of its last few scales.
std::shared_ptr<const Taps> tapsFor(int oldLength, int newLength, int begin, int count)
{
    struct Kept {
        int oldLength = 0, newLength = 0, begin = 0, count = 0;
        std::shared_ptr<const Taps> taps;
    };
    constexpr std::size_t kKept = 8;
    thread_local std::array<Kept, kKept> kept;
    thread_local std::size_t next = 0;
    for (const Kept& k : kept)
        if (k.taps && k.oldLength == oldLength && k.newLength == newLength && k.begin == begin && k.count == count)
            return k.taps;
    Kept& slot = kept[next++ % kKept];
    slot = Kept{oldLength, newLength, begin, count, std::make_shared<const Taps>(makeTaps(oldLength, newLength, begin, count))};
    return slot.taps;
}

// One row of new pixels from a row of 16-bit values, every new pixel reading `Pairs` pairs of old
// ones (those past its own have a weight of 0): the same number each time, so nothing in the loop
// depends on the pixel.
template <int Pairs>
void scaleRowAcross(const std::uint16_t* row, const Taps& across, int count, std::uint32_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    for (int x = 0; x < count; ++x) {
        const std::uint16_t* pixel = row + std::size_t(across.first[x] - across.lowest) * 4;
        const std::int32_t* weights = &across.weights[std::size_t(x) * across.stride];
        __m128i sum = _mm_set1_epi32(1 << 20);
        const int pairs = Pairs > 0 ? Pairs : across.most;
        for (int p = 0; p < pairs; ++p) {
            const __m128i ab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 8 * p));
            const __m128i interleaved = _mm_unpacklo_epi16(ab, _mm_srli_si128(ab, 8));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(interleaved, _mm_set1_epi32(weights[p])));
        }
        const __m128i channels = _mm_srai_epi32(sum, 21);
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(channels, channels), zero);
        out[x] = std::uint32_t(_mm_cvtsi128_si32(packed));
    }
}

// Rows first: each new row of the cut, over the old columns the cut reads, as 16-bit values with 7
// bits of fraction. Then columns: each new pixel from those, rounded to 8 bits.
QImage scaledBySse2(const QImage& image, QSize size, QRect cut)
{
    const std::shared_ptr<const Taps> acrossTaps = tapsFor(image.width(), size.width(), cut.x(), cut.width());
    const std::shared_ptr<const Taps> downTaps = tapsFor(image.height(), size.height(), cut.y(), cut.height());
    const Taps& across = *acrossTaps;
    const Taps& down = *downTaps;
    const int columns = across.highest - across.lowest;
    const int bytes = columns * 4;
    const int lastRow = image.height() - 1;
    // Spare pixels, 0, for the reads of pairs past a new pixel's own.
    std::vector<std::uint16_t> row(std::size_t(bytes) + std::size_t(across.most) * 8 + 8);
    QImage result(cut.size(), image.format());
    if (result.isNull())
        return {};
    const __m128i zero = _mm_setzero_si128();
    const uchar* bits = image.constBits() + across.lowest * 4;
    const qsizetype bytesPerLine = image.bytesPerLine();
    std::vector<const uchar*> lines(std::size_t(2 * down.stride));
    for (int y = 0; y < cut.height(); ++y) {
        const int first = down.first[y];
        const int pairs = down.pairs[y];
        const std::int32_t* weights = &down.weights[std::size_t(y) * down.stride];
        for (int k = 0; k < 2 * pairs; ++k)
            lines[k] = bits + std::min(first + k, lastRow) * bytesPerLine;
        int offset = 0;
        for (; offset + 16 <= bytes; offset += 16) {
            __m128i sum0 = zero, sum1 = zero, sum2 = zero, sum3 = zero;
            for (int p = 0; p < pairs; ++p) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[2 * p] + offset));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[2 * p + 1] + offset));
                const __m128i w = _mm_set1_epi32(weights[p]);
                const __m128i aLow = _mm_unpacklo_epi8(a, zero), aHigh = _mm_unpackhi_epi8(a, zero);
                const __m128i bLow = _mm_unpacklo_epi8(b, zero), bHigh = _mm_unpackhi_epi8(b, zero);
                sum0 = _mm_add_epi32(sum0, _mm_madd_epi16(_mm_unpacklo_epi16(aLow, bLow), w));
                sum1 = _mm_add_epi32(sum1, _mm_madd_epi16(_mm_unpackhi_epi16(aLow, bLow), w));
                sum2 = _mm_add_epi32(sum2, _mm_madd_epi16(_mm_unpacklo_epi16(aHigh, bHigh), w));
                sum3 = _mm_add_epi32(sum3, _mm_madd_epi16(_mm_unpackhi_epi16(aHigh, bHigh), w));
            }
            const __m128i half = _mm_set1_epi32(1 << 6);
            sum0 = _mm_srai_epi32(_mm_add_epi32(sum0, half), 7);
            sum1 = _mm_srai_epi32(_mm_add_epi32(sum1, half), 7);
            sum2 = _mm_srai_epi32(_mm_add_epi32(sum2, half), 7);
            sum3 = _mm_srai_epi32(_mm_add_epi32(sum3, half), 7);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&row[offset]), _mm_packs_epi32(sum0, sum1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&row[offset + 8]), _mm_packs_epi32(sum2, sum3));
        }
        for (; offset < bytes; ++offset) {
            std::int32_t sum = 0;
            for (int p = 0; p < pairs; ++p) {
                const std::uint32_t pair = std::uint32_t(weights[p]);
                sum += lines[2 * p][offset] * std::int32_t(pair & 0xffff);
                sum += lines[2 * p + 1][offset] * std::int32_t(pair >> 16);
            }
            row[offset] = std::uint16_t((sum + (1 << 6)) >> 7);
        }

        auto* out = reinterpret_cast<std::uint32_t*>(result.scanLine(y));
        switch (across.most) {
        case 1:
            scaleRowAcross<1>(row.data(), across, cut.width(), out);
            break;
        case 2:
            scaleRowAcross<2>(row.data(), across, cut.width(), out);
            break;
        default:
            scaleRowAcross<0>(row.data(), across, cut.width(), out);
            break;
        }
    }
    return result;
}

#endif

} // namespace

QImage scaledByArea(const QImage& image, QSize size, QRect cut)
{
    if (image.isNull() || size.isEmpty())
        return {};
    cut = cut.intersected(QRect(QPoint(0, 0), size));
    if (cut.isEmpty())
        return {};
    if (size == image.size())
        return cut == image.rect() ? image : image.copy(cut);
    // Past a half, where each new pixel averages more than three old ones a side, Qt's own way is
    // as fast.
    const bool fastFormat = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32_Premultiplied;
    if (!fastFormat || size.width() > image.width() || size.height() > image.height()
        || size.width() * 2 < image.width() || size.height() * 2 < image.height())
        return smoothlyScaled(image, size, cut);
#if defined(__SSE2__)
    QImage result = scaledBySse2(image, size, cut);
    if (result.isNull())
        return {};
    result.setDevicePixelRatio(image.devicePixelRatio());
    result.setDotsPerMeterX(image.dotsPerMeterX());
    result.setDotsPerMeterY(image.dotsPerMeterY());
    return result;
#else
    return smoothlyScaled(image, size, cut);
#endif
}

} // namespace quillfern
