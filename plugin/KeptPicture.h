#pragma once
// What a paint keeps of the files it read: the hash of their bytes, whether they loaded, and why not.
#include "platform/ContentHash.h"
#include "platform/Graphic.h"
#include <exception>
#include <string>

// A file whose bytes were last read by a paint: the main picture file or the fallback file. Only
// the hash of its bytes is kept, which tells whether a later paint reads the same bytes.
struct TKeptFile {
    std::string Name;
    TContentHash Hash;
    bool Known = false; // Name and Hash describe a file that was read
    bool Failed = false; // these bytes do not load (a failure of the bytes, not of the system)
    TDecodeTarget Target; // the frame they were last loaded for: another one may keep less of them
    std::string Reason; // why the last attempt at this file failed
    bool InPicture = false; // the container's graphic was loaded from these bytes
    bool OnFixedDisk = false; // Name lies on a local fixed disk: hashed through a read-only view

    void Forget() { *this = {}; }
};

// The text of a failure, as the reader raised it.
std::string FailureText(const std::exception_ptr& error);
