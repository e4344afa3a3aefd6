#pragma once
// The PNG picture that holds a decoded WebP picture's pixels: a header chunk alone, with the
// buffers of its colour type (2: blue, green, red rows; 6: the same and an alpha plane).
#include "png/pngimage.h"
