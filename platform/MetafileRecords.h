#pragma once
// Checks of metafile records before GDI sees them. GDI's players trust the counts, offsets and
// object indices inside the records they play, so a damaged file could make them read or write
// outside the file or their object table. Windows only.
#include <cstddef>
#include <cstdint>

// An enhanced metafile: every record lies inside the file, is at least as long as its fixed part,
// and every count, offset, embedded bitmap, region and object index it holds stays inside it (or
// the header's object table); the records end with EMR_EOF. Counts the records, the header and
// the end included.
bool EnhancedRecordsAreSound(const uint8_t* data, size_t size, size_t& records);
// A Windows metafile (from its 18-byte header on): the same for its records, which end with the
// end record (function 0), counted with it.
bool WindowsRecordsAreSound(const uint8_t* data, size_t size, size_t& records);
