#pragma once
// What a leak shows in: the process's threads, open handles, GDI objects and memory, counted in
// ways that also work under Wine, which answers GetGuiResources and GetProcessHandleCount with 0.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include <windows.h>

// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>

inline int ThreadsOfThisProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry {};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snapshot);
    return count;
}

inline size_t PrivateBytes()
{
    PROCESS_MEMORY_COUNTERS_EX counters {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    // Wine leaves PrivateUsage at 0; the commit charge is the same figure there.
    return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
}

// The handle values of this process that the system still answers for. Handle values are
// multiples of 4 handed out lowest first, so the walk ends after a long enough run of free ones.
inline std::vector<HANDLE> OpenHandleValues()
{
    std::vector<HANDLE> open;
    constexpr uintptr_t freeRunThatEnds = 4 * 2048;
    uintptr_t lastOpen = 0;
    for (uintptr_t value = 4; value < lastOpen + freeRunThatEnds; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            open.push_back(reinterpret_cast<HANDLE>(value));
            lastOpen = value;
        }
    }
    return open;
}

inline int OpenHandles()
{
    return static_cast<int>(OpenHandleValues().size());
}

// The open handles by object type ("Event", "Semaphore", "Thread", ...), to tell what leaked.
inline std::map<std::string, int> OpenHandlesByType()
{
    // NtQueryObject's ObjectTypeInformation: a UNICODE_STRING type name at the start of the buffer.
    using TNtQueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<TNtQueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    std::map<std::string, int> types;
    for (HANDLE handle : OpenHandleValues()) {
        alignas(8) unsigned char buffer[1024] = {};
        std::string name = "?";
        struct TCountedText {
            USHORT Length;
            USHORT MaximumLength;
            const wchar_t* Text;
        };
        if (query && query(handle, 2, buffer, sizeof buffer, nullptr) >= 0) {
            const auto* text = reinterpret_cast<const TCountedText*>(buffer);
            if (text->Text) {
                name.clear();
                for (USHORT i = 0; i < text->Length / 2; ++i)
                    name += static_cast<char>(text->Text[i]);
            }
        }
        ++types[name];
    }
    return types;
}

// How many more GDI objects this process can make: regions are made until the system refuses
// (or a cap far above any quota), then freed. Every GDI object in use takes one place less.
inline int GdiObjectsLeft()
{
    std::vector<HRGN> regions;
    regions.reserve(1 << 16);
    while (regions.size() < 200000) {
        HRGN region = CreateRectRgn(0, 0, 1, 1);
        if (!region)
            break;
        regions.push_back(region);
    }
    for (HRGN region : regions)
        DeleteObject(region);
    return static_cast<int>(regions.size());
}

// The GDI objects in use by type (OBJ_DC, OBJ_BITMAP, OBJ_REGION, ...), to tell what leaked. Wine
// takes a handle's low word for the whole handle, so the table can be walked there; elsewhere the
// census stays empty.
inline std::map<std::string, int> GdiObjectsByType()
{
    static constexpr const char* names[] = { "?", "pen", "brush", "DC", "metafile DC", "palette", "font", "bitmap",
        "region", "metafile", "memory DC", "extended pen", "enhanced metafile DC", "enhanced metafile" };
    std::map<std::string, int> types;
    for (uintptr_t index = 1; index < 0x10000; ++index) {
        const DWORD type = GetObjectType(reinterpret_cast<HGDIOBJ>(index));
        if (type != 0)
            ++types[type < std::size(names) ? names[type] : "?"];
    }
    return types;
}

inline std::string DescribeTypes(const std::map<std::string, int>& types)
{
    std::string text;
    for (const auto& [name, count] : types)
        text += name + " " + std::to_string(count) + ", ";
    return text.empty() ? text : text.substr(0, text.size() - 2);
}

// The bytes handed out and not yet freed in every heap of the process.
inline size_t HeapBytesInUse()
{
    std::vector<HANDLE> heaps(64);
    DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (count > heaps.size()) {
        heaps.resize(count);
        count = GetProcessHeaps(count, heaps.data());
    }
    size_t total = 0;
    for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry {};
        while (HeapWalk(heaps[i], &entry)) {
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                total += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// Committed private memory, walked region by region (heaps, thread stacks, DIB sections).
inline size_t CommittedPrivateBytes()
{
    size_t total = 0;
    MEMORY_BASIC_INFORMATION region {};
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
            total += region.RegionSize;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at)
            break;
        at = next;
    }
    return total;
}

// Everything above at one moment.
struct TProcessCounters {
    int Threads = 0;
    int Handles = 0;
    int GdiLeft = 0;
    size_t HeapBytes = 0;
    size_t Committed = 0;
    std::map<std::string, int> HandleTypes;
    std::map<std::string, int> GdiTypes;

    static TProcessCounters Now()
    {
        TProcessCounters counters;
        counters.Threads = ThreadsOfThisProcess();
        counters.HandleTypes = OpenHandlesByType();
        counters.Handles = 0;
        for (const auto& [type, count] : counters.HandleTypes)
            counters.Handles += count;
        counters.GdiTypes = GdiObjectsByType();
        counters.GdiLeft = GdiObjectsLeft();
        counters.HeapBytes = HeapBytesInUse();
        counters.Committed = CommittedPrivateBytes();
        return counters;
    }
};
