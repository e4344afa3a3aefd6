#pragma once
// What a paint keeps of the frame it composed.
#include <cstdint>

// What shapes a composed frame: a new value of any of these composes the frame again.
struct TFrameKey {
    uint64_t Graphic = 0; // generation of the container's graphic; 0 for the background only
    int32_t Fit = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    uint32_t Background = 0; // the RGB value, so a changed system colour composes again
    bool operator==(const TFrameKey&) const = default;
};
