#pragma once
// One picture's memory budget. A 32-bit host has 2 GiB of address space, shared with its own
// windows and every other plugin, and rarely holds one free block of more than a few hundred MiB:
// one picture may take at most 256 MiB in all (decoded pixels, frames, text, work buffers). A
// loader charges what it is about to allocate, before allocating it; past the budget the load fails
// with EInvalidGraphic and the plugin's fallback applies.
#include "platform/Exceptions.h"
#include <cstdint>

inline constexpr uint64_t PictureMemoryBudget = uint64_t { 256 } << 20;

inline constexpr const char* SPictureTooLarge = "The picture needs more memory than one picture may use.";

struct TMemoryBudget {
    uint64_t Limit = PictureMemoryBudget;
    uint64_t Used = 0;

    // Counts bytes against the budget; throws before anything is allocated when they do not fit.
    void Charge(uint64_t bytes)
    {
        if (bytes > Limit - Used)
            throw EInvalidGraphic(SPictureTooLarge);
        Used += bytes;
    }
    void Release(uint64_t bytes) { Used -= bytes < Used ? bytes : Used; }
};
