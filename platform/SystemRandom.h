#pragma once
// Random bytes from the system's cryptographic generator.
#include <cstddef>

// Fills the buffer; false when the system gave none (the buffer is then unchanged).
bool SystemRandomBytes(void* buffer, size_t size);
