// What telling a file's bytes apart costs a paint under Wine: the content hash over bytes in
// memory in each form of both families, through a read-only view of the file (the mapping and
// its page faults included), and over the file read in pieces, into one small reused buffer or into memory of the
// file's size made for the read; next to comparing with a kept copy, which the hash replaced.
// Built for Windows; median and fastest of 15 runs of each, in ms.
//
//   file_hash_timing [BYTES]     (default 23000000: a 3840 x 2160 RGBA PNG photo)
#include "platform/ContentHash.h"
#include "platform/CpuTier.h"
#include "platform/FileView.h"
#include "platform/Stream.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// An odd number, so Runs / 2 = 7 picks the true middle of the sorted times.
constexpr int Runs = 15;
constexpr int32_t Piece = 256 * 1024;

// Runs the callable 15 times and times each run by itself. The results are added up and one bit of
// the sum is printed, so the work cannot be dropped as unused.
void Time(const char* what, const std::function<uint64_t()>& run)
{
    std::vector<double> ms;
    uint64_t sink = 0;
    for (int i = 0; i < Runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        sink += run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %8.3f  fastest %8.3f  (%llu)\n", what, ms[Runs / 2], ms[0],
        static_cast<unsigned long long>(sink & 1));
}

} // namespace

int main(int argc, char** argv)
{
    const size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 23000000;
    std::vector<uint8_t> bytes(size);
    uint32_t seed = 1;
    // Fills the buffer from a fixed seed, taking the top byte of the state, so each run of the
    // program hashes the same bytes for a given size.
    for (uint8_t& value : bytes) {
        seed = seed * 1664525u + 1013904223u;
        value = static_cast<uint8_t>(seed >> 24);
    }
    char folder[MAX_PATH] {};
    GetTempPathA(MAX_PATH, folder);
    // GetTempPath returns a folder that already ends in a backslash, so the name is appended
    // directly.
    const std::string path = std::string(folder) + "file_hash_timing.bin";
    {
        // The inner scope closes the writer before the views and streams below open the file, some
        // of them denying others the right to write.
        TFileStream out(path, TFileMode::Create);
        // The last piece is cut to what remains: 23000000 bytes make 87 full pieces of 262144 and
        // one of 193472.
        for (size_t at = 0; at < size; at += Piece)
            out.Write(bytes.data() + at, static_cast<int32_t>(std::min<size_t>(Piece, size - at)));
    }
    std::printf("%zu bytes\n", size);
    // A separate block with equal content, so memcmp finds no difference and has to read both to
    // the end.
    const std::vector<uint8_t> kept = bytes;

    // One row of the in-memory table: the family is passed to the hash, while the tier is forced
    // for the whole process before the run.
    struct TForm {
        const char* Name;
        TContentHashFamily Family;
        TCpuTier Tier;
    };
    for (const TForm& form : { TForm { "hash in memory, AES table", TContentHashFamily::Aes, TCpuTier::Scalar },
             TForm { "hash in memory, AES-NI", TContentHashFamily::Aes, TCpuTier::Avx },
             TForm { "hash in memory, VAES", TContentHashFamily::Aes, TCpuTier::Avx2 },
             TForm { "hash in memory, multiply, portable", TContentHashFamily::Multiply, TCpuTier::Scalar },
             TForm { "hash in memory, multiply, SSE2", TContentHashFamily::Multiply, TCpuTier::Sse2 } }) {
        ForceCpuTier(form.Tier);
        // A form that this processor cannot run is skipped and prints no line. The Aes family asks
        // for its own instruction sets, as a tier alone does not tell whether they are there.
        const bool here = form.Family == TContentHashFamily::Multiply
            ? CpuHas(form.Tier)
            : (form.Tier == TCpuTier::Scalar || (form.Tier == TCpuTier::Avx ? CpuHasAes() : CpuHasVaes()));
        if (here)
            Time(form.Name,
                [&] { return ContentHash(bytes.data(), bytes.size(), ProcessContentHashKey(), form.Family).Low; });
    }
    // Undoes the last tier forced by the loop; otherwise the default hash through a view further
    // down would run with that lower tier.
    ForceCpuTier(TCpuTier::Avx2);
    Time("compare with a kept copy in memory", [&] { return uint64_t(std::memcmp(bytes.data(), kept.data(), size)); });
    Time("view, compare with a kept copy", [&] {
        const TFileView view(path);
        return uint64_t(std::memcmp(view.Data(), kept.data(), size));
    });
    // The bare cost of opening and closing, to be set against the lines that open the file as part
    // of their work.
    Time("CreateFile and CloseHandle", [&] {
        HANDLE file = CreateFileA(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        CloseHandle(file);
        return uint64_t(file != INVALID_HANDLE_VALUE);
    });
    {
        // Opened once outside the timings, so each of the next lines measures its own call without
        // the cost of opening.
        HANDLE file = CreateFileA(
            path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        Time("GetFileType", [&] { return uint64_t(GetFileType(file)); });
        Time("GetFileInformationByHandle", [&] {
            BY_HANDLE_FILE_INFORMATION information {};
            return uint64_t(GetFileInformationByHandle(file, &information));
        });
        Time("GetFileInformationByHandleEx, basic", [&] {
            FILE_BASIC_INFO information {};
            return uint64_t(GetFileInformationByHandleEx(file, FileBasicInfo, &information, sizeof information));
        });
        // No byte of the view is read, so this leaves out the page faults that the later view
        // timings include.
        Time("mapping and view of an open file", [&] {
            HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
            const void* data = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
            UnmapViewOfFile(data);
            CloseHandle(mapping);
            return uint64_t(data != nullptr);
        });
        CloseHandle(file);
    }
    Time("GetFileAttributes", [&] { return uint64_t(GetFileAttributesA(path.c_str())); });
    Time("stream, opened and closed", [&] {
        TFileStream stream(path, TFileMode::OpenReadDenyWrite);
        return uint64_t(stream.Size());
    });
    Time("view, opened and closed", [&] {
        const TFileView view(path);
        return uint64_t(view.Size());
    });
    // One read per 4096 bytes brings in every page while doing next to no other work: 23000000
    // bytes take 5616 reads. Set against the hash through a view, it separates fault cost from
    // hashing.
    Time("view, one byte of each page read", [&] {
        const TFileView view(path);
        uint64_t sum = 0;
        for (size_t at = 0; at < view.Size(); at += 4096)
            sum += view.Data()[at];
        return sum;
    });
    Time("view, hash", [&] {
        const TFileView view(path);
        return ContentHash(view.Data(), view.Size()).Low;
    });
    // What a processor without AES-NI pays.
    for (const TCpuTier tier : { TCpuTier::Sse2, TCpuTier::Scalar }) {
        ForceCpuTier(tier);
        Time(tier == TCpuTier::Sse2 ? "view, hash, multiply, SSE2" : "view, hash, multiply, portable", [&] {
            const TFileView view(path);
            return ContentHash(view.Data(), view.Size(), ProcessContentHashKey(), TContentHashFamily::Multiply).Low;
        });
    }
    ForceCpuTier(TCpuTier::Avx2);
    // The buffer is made anew in each run but reused for all pieces, so its memory is touched for
    // the first time only once per run. The loop ends when Read returns 0 or less.
    Time("read in 256 KB pieces into one buffer, hash", [&] {
        TFileStream stream(path, TFileMode::OpenReadDenyWrite);
        std::vector<uint8_t> buffer(Piece);
        TContentHasher hasher;
        for (int32_t got; (got = stream.Read(buffer.data(), Piece)) > 0;)
            hasher.Update(buffer.data(), static_cast<size_t>(got));
        return hasher.Final().Low;
    });
    Time("read in 256 KB pieces into new memory, hash", [&] {
        TFileStream stream(path, TFileMode::OpenReadDenyWrite);
        // The vector clears its memory before the read fills it, and that first touch of
        // file-sized memory is part of what this line measures.
        std::vector<uint8_t> buffer(static_cast<size_t>(stream.Size()));
        TContentHasher hasher;
        size_t at = 0;
        // The position moves on only after Update, so each piece is hashed where it was just read.
        // The size check comes first, so no read is asked for once the buffer is full.
        for (int32_t got; at < buffer.size()
             && (got = stream.Read(
                     buffer.data() + at, static_cast<int32_t>(std::min<size_t>(Piece, buffer.size() - at))))
                 > 0;
             at += static_cast<size_t>(got))
            hasher.Update(buffer.data() + at, static_cast<size_t>(got));
        return hasher.Final().Low;
    });
    // Done last, when the handles and views opened above have been closed, since an open one could
    // keep the file from being deleted.
    DeleteFileA(path.c_str());
}
