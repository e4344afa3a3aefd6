/*
 * Takes a file's bytes with their hash, mapped in place or read piece by piece, or hashes a stream
 * alone through one reused buffer.
 */
#include "platform/FileView.h"
#include "platform/Stream.h"
#include <algorithm>

namespace {

constexpr int32_t ReadPiece = 256 * 1024;

} // namespace

bool TFileBytes::View(const std::string& fileName)
{
    m_view.emplace(fileName);
    if (!m_view->Data()) {
        // InPlace() tests m_view, so a failed view must not stay in it.
        m_view.reset();
        return false;
    }
    m_data = m_view->Data();
    m_size = m_view->Size();
    m_hash = ContentHash(m_data, m_size);
    return true;
}

void TFileBytes::Read(TStream& stream)
{
    m_view.reset();
    TContentHasher hasher;
    stream.SetPosition(0);
    m_read.resize(static_cast<size_t>(std::max<int64_t>(stream.Size(), 0)));
    size_t at = 0;
    for (;;) {
        // A full buffer grows first, since a request for 0 bytes would look like the end: 300 KiB
        // reads 256, then 44, then grows for the final 0.
        if (at == m_read.size())
            m_read.resize(m_read.size() + ReadPiece);
        const int32_t got
            = stream.Read(m_read.data() + at, static_cast<int32_t>(std::min<size_t>(m_read.size() - at, ReadPiece)));
        if (got <= 0)
            break;
        hasher.Update(m_read.data() + at, static_cast<size_t>(got));
        at += static_cast<size_t>(got);
    }
    m_read.resize(at);
    m_data = m_read.data();
    m_size = at;
    m_hash = hasher.Final();
}

TContentHash HashStream(TStream& stream, std::vector<uint8_t>& piece)
{
    TContentHasher hasher;
    stream.SetPosition(0);
    piece.resize(ReadPiece);
    for (int32_t got; (got = stream.Read(piece.data(), ReadPiece)) > 0;)
        hasher.Update(piece.data(), static_cast<size_t>(got));
    return hasher.Final();
}
