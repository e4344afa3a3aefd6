#pragma once
// A file's bytes seen in place through a read-only mapping, for reading a large file without
// copying it, and a file's bytes with their content hash as one read sees them. Windows only.
#include "platform/ContentHash.h"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TStream;

// Whether the file lies on a local fixed disk. Only such files are worth viewing in place: a page
// of a network or removable file that fails to come in faults the code reading it instead of
// failing a read. The system takes a while to answer (a fraction of a millisecond), so callers
// that look often keep the answer per file.
bool IsOnFixedDisk(const std::string& fileName);

class TFileView {
public:
    // Maps the named file for reading while it stays open for reading only, denying writers (as
    // a file stream opened to read does). Empty (`Data()` null) when the file cannot be opened or
    // mapped (an empty file, a file larger than the address space, a device).
    explicit TFileView(const std::string& fileName);
    ~TFileView();
    TFileView(const TFileView&) = delete;
    TFileView& operator=(const TFileView&) = delete;

    const uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }

private:
    void* m_file = nullptr;
    void* m_mapping = nullptr;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

// A file's bytes and their content hash, taken once: seen in place through a view (no copy), or
// read from a stream into memory of their own, each piece hashed as soon as it lands (while it is
// still in the cache). The bytes hashed are the bytes Data shows. The stream the file is open in
// (to read, writers kept out) must stay open while the bytes are used.
class TFileBytes {
public:
    TFileBytes() = default;
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;

    // Takes the file through a view; false (and nothing taken) where it cannot be mapped.
    bool View(const std::string& fileName);
    // Takes the stream's bytes from its start, at the size it has now (and on past that size
    // should it be longer).
    void Read(TStream& stream);

    const uint8_t* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    const TContentHash& Hash() const { return m_hash; }
    bool InPlace() const { return m_view.has_value(); }

private:
    std::optional<TFileView> m_view;
    std::vector<uint8_t> m_read;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    TContentHash m_hash;
};

// The stream's content hash from its start, read through `piece` (reused, kept at a fixed size),
// with no memory of the stream's size.
TContentHash HashStream(TStream& stream, std::vector<uint8_t>& piece);
