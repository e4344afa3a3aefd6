#pragma once
// A file's bytes seen in place through a read-only mapping, for reading a large file without
// copying it. Windows only.
#include <cstddef>
#include <cstdint>
#include <string>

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
