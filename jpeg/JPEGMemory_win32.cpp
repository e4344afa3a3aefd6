// libjpeg's system-dependent memory part (jmemsys.h) for Windows. Its objects come from malloc
// and free; it gives libjpeg no more than its caller allows (max_memory_to_use, none set: all it
// asks for); and a whole-image array that does not fit lives, but for a strip, in a temporary
// file that the system deletes when its handle closes, so nothing is left behind however the
// process ends. libjpeg's own part without backing store is taken out of its library by
// tools/bootstrap.sh, so every program that links libjpeg links this one.
#include "platform/DebugLine.h"
#include "platform/SystemError.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>
// jpeglib.h wants the C types it names declared first.
#include <jerror.h>
#include <jpeglib.h>
extern "C" {
#include <jmemsys.h>
}

namespace {

// The temporary file's handle, where the stdio memory part keeps its FILE: libjpeg never looks
// at either.
void Keep(backing_store_ptr store, HANDLE file)
{
    store->temp_file = reinterpret_cast<FILE*>(file);
}

HANDLE FileOf(backing_store_ptr store)
{
    return reinterpret_cast<HANDLE>(store->temp_file);
}

// Reads or writes count bytes at offset, in calls of at most 1 GiB, each placed by its own
// 64-bit offset. A short read is a failure: libjpeg reads back only what it wrote.
bool Transfer(HANDLE file, void* buffer, long offset, long count, bool writing)
{
    if (offset < 0 || count < 0)
        return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    auto at = static_cast<uint64_t>(offset);
    auto left = static_cast<uint64_t>(count);
    while (left > 0) {
        OVERLAPPED place {};
        place.Offset = static_cast<DWORD>(at);
        place.OffsetHigh = static_cast<DWORD>(at >> 32);
        const auto chunk = static_cast<DWORD>(std::min<uint64_t>(left, uint64_t { 1 } << 30));
        DWORD done = 0;
        const BOOL ok
            = writing ? WriteFile(file, bytes, chunk, &done, &place) : ReadFile(file, bytes, chunk, &done, &place);
        if (!ok || done == 0)
            return false;
        bytes += done;
        at += done;
        left -= done;
    }
    return true;
}

extern "C" void ReadStore(j_common_ptr info, backing_store_ptr store, void* buffer, long offset, long count)
{
    if (!Transfer(FileOf(store), buffer, offset, count, false))
        ERREXIT(info, JERR_TFILE_READ);
}

extern "C" void WriteStore(j_common_ptr info, backing_store_ptr store, void* buffer, long offset, long count)
{
    if (!Transfer(FileOf(store), buffer, offset, count, true))
        ERREXIT(info, JERR_TFILE_WRITE);
}

// Called from libjpeg's cleanup, which must go on: a handle that does not close is said, not raised.
extern "C" void CloseStore(j_common_ptr, backing_store_ptr store)
{
    if (!CloseHandle(FileOf(store)))
        DebugLine("A temporary file of the JPEG decoder did not close: " + SystemErrorMessage(GetLastError()));
    Keep(store, INVALID_HANDLE_VALUE);
}

// libjpeg's message, "Failed to create temporary file", with the system's reason. The error exit
// may jump out: the reason's text is gone before it is called.
[[noreturn]] void FailToCreate(j_common_ptr info, DWORD error)
{
    {
        const std::string reason = SystemErrorMessage(error);
        std::snprintf(info->err->msg_parm.s, JMSG_STR_PARM_MAX, "(%s)", reason.c_str());
    }
    info->err->msg_code = JERR_TFILE_CREATE;
    (*info->err->error_exit)(info);
    std::abort(); // error_exit does not return
}

} // namespace

extern "C" {

void* jpeg_get_small(j_common_ptr, size_t sizeofobject)
{
    return std::malloc(sizeofobject);
}

void jpeg_free_small(j_common_ptr, void* object, size_t)
{
    std::free(object);
}

void* jpeg_get_large(j_common_ptr, size_t sizeofobject)
{
    return std::malloc(sizeofobject);
}

void jpeg_free_large(j_common_ptr, void* object, size_t)
{
    std::free(object);
}

size_t jpeg_mem_available(j_common_ptr info, size_t, size_t max_bytes_needed, size_t already_allocated)
{
    const long limit = info->mem->max_memory_to_use;
    if (limit <= 0)
        return max_bytes_needed;
    const auto allowed = static_cast<size_t>(limit);
    return allowed > already_allocated ? allowed - already_allocated : 0;
}

// The file is made by GetTempFileNameW in the user's temporary folder and opened again for this
// process alone, deleted by the system when the handle closes. Its name is made here, and deleted
// here when it cannot be opened.
void jpeg_open_backing_store(j_common_ptr info, backing_store_ptr store, long total_bytes_needed)
{
    // The caller's sizes are longs, 32 bits here: a store of 2 GiB or more has overflowed.
    if (total_bytes_needed < 0)
        FailToCreate(info, ERROR_FILE_TOO_LARGE);
    wchar_t folder[MAX_PATH + 1] {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        FailToCreate(info, length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW);
    wchar_t name[MAX_PATH] {};
    if (GetTempFileNameW(folder, L"jpg", 0, name) == 0)
        FailToCreate(info, GetLastError());
    const HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (!DeleteFileW(name))
            DebugLine("An unused temporary file of the JPEG decoder could not be deleted: "
                + SystemErrorMessage(GetLastError()));
        FailToCreate(info, error);
    }
    Keep(store, file);
    store->read_backing_store = ReadStore;
    store->write_backing_store = WriteStore;
    store->close_backing_store = CloseStore;
}

long jpeg_mem_init(j_common_ptr)
{
    return 0; // no limit until the caller sets one
}

void jpeg_mem_term(j_common_ptr) { }

} // extern "C"
