#include "platform/Resample.h"
#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// For each output pixel of one axis: the first source pixel it draws from and the weight of each.
struct TAxisWeights {
    std::vector<int32_t> First;
    std::vector<int32_t> Count;
    std::vector<float> Weights; // Count[i] entries per output pixel, packed
    std::vector<size_t> Offset;
};

TAxisWeights ComputeWeights(int32_t source, int32_t target)
{
    TAxisWeights axis;
    axis.First.resize(target);
    axis.Count.resize(target);
    axis.Offset.resize(target);
    const double scale = static_cast<double>(source) / target;
    for (int32_t i = 0; i < target; ++i) {
        axis.Offset[i] = axis.Weights.size();
        if (target < source) {
            // The output pixel covers [begin, end) of the source.
            const double begin = i * scale;
            const double end = std::min<double>(source, (i + 1) * scale);
            const int32_t first = static_cast<int32_t>(std::floor(begin));
            const int32_t last = std::min<int32_t>(source - 1, static_cast<int32_t>(std::ceil(end)) - 1);
            axis.First[i] = first;
            axis.Count[i] = last - first + 1;
            for (int32_t s = first; s <= last; ++s) {
                const double overlap = std::min<double>(end, s + 1) - std::max<double>(begin, s);
                axis.Weights.push_back(static_cast<float>(std::max(0.0, overlap) / scale));
            }
        } else {
            const double centre = (i + 0.5) * scale - 0.5;
            const double clamped = std::clamp(centre, 0.0, static_cast<double>(source - 1));
            const int32_t first = std::min<int32_t>(static_cast<int32_t>(std::floor(clamped)), source - 1);
            const double fraction = clamped - first;
            axis.First[i] = first;
            if (first + 1 < source && fraction > 0) {
                axis.Count[i] = 2;
                axis.Weights.push_back(static_cast<float>(1 - fraction));
                axis.Weights.push_back(static_cast<float>(fraction));
            } else {
                axis.Count[i] = 1;
                axis.Weights.push_back(1.0f);
            }
        }
    }
    return axis;
}

} // namespace

void ResamplePixels(const TPixelView& src, const TPixelView& dst, int channels)
{
    if (src.Width <= 0 || src.Height <= 0 || dst.Width <= 0 || dst.Height <= 0 || channels < 1 || channels > 4)
        return;
    const TAxisWeights across = ComputeWeights(src.Width, dst.Width);
    const TAxisWeights down = ComputeWeights(src.Height, dst.Height);

    // Horizontal pass into floats, one intermediate row per source row, then the vertical pass.
    const size_t rowFloats = static_cast<size_t>(dst.Width) * channels;
    std::vector<float> middle(rowFloats * src.Height);
    for (int32_t y = 0; y < src.Height; ++y) {
        const uint8_t* in = src.Pixels + y * src.Stride;
        float* out = middle.data() + rowFloats * y;
        for (int32_t x = 0; x < dst.Width; ++x) {
            const float* w = across.Weights.data() + across.Offset[x];
            float sum[4] = {};
            const uint8_t* p = in + static_cast<size_t>(across.First[x]) * channels;
            for (int32_t k = 0; k < across.Count[x]; ++k, p += channels)
                for (int c = 0; c < channels; ++c)
                    sum[c] += w[k] * p[c];
            for (int c = 0; c < channels; ++c)
                out[x * channels + c] = sum[c];
        }
    }
    std::vector<float> sum(rowFloats);
    for (int32_t y = 0; y < dst.Height; ++y) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const float* w = down.Weights.data() + down.Offset[y];
        for (int32_t k = 0; k < down.Count[y]; ++k) {
            const float* row = middle.data() + rowFloats * (down.First[y] + k);
            for (size_t i = 0; i < rowFloats; ++i)
                sum[i] += w[k] * row[i];
        }
        uint8_t* out = dst.Pixels + y * dst.Stride;
        for (size_t i = 0; i < rowFloats; ++i)
            out[i] = static_cast<uint8_t>(std::clamp(sum[i] + 0.5f, 0.0f, 255.0f));
    }
}
