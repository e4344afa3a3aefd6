#pragma once
// A small HTTP server on 127.0.0.1 for tests of the network fetch. It listens on a port of its
// own choosing from construction to destruction, answers one request per connection, each
// connection on a thread of its own (so a stalled answer holds up no other), and counts the
// requests it receives. Answers carry "Cache-Control: no-store" unless made cacheable, so that a
// test of the client's own cache rules can offer it an answer it would be allowed to keep.
// Stalled, held and trickling answers end when the client hangs up or the server stops.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct HttpTestResponse {
    enum class Stall {
        None,
        BeforeHead, // nothing is sent at all
        AfterBody, // what was sent stays the last
    };

    HttpTestResponse(int status = 200, std::string body = {}, size_t cutAfter = std::string::npos)
        : Status(status)
        , Body(std::move(body))
        , CutAfter(cutAfter)
    {
    }
    // A further header line (for example a Location).
    HttpTestResponse& Header(const std::string& line)
    {
        Headers += line + "\r\n";
        return *this;
    }
    // The connection is then held open, sending nothing more, until the client hangs up.
    HttpTestResponse& Stalling(Stall at)
    {
        StallAt = at;
        return *this;
    }
    // The body goes one byte at a time with this pause after each byte.
    HttpTestResponse& Trickling(uint32_t byteIntervalMs)
    {
        ByteIntervalMs = byteIntervalMs;
        return *this;
    }
    // Nothing is sent until the test sets the event (a manual-reset event the test owns).
    HttpTestResponse& HeldUntil(HANDLE event)
    {
        Release = event;
        return *this;
    }
    // Content-Length announces this text instead of the body's size; empty: no Content-Length.
    HttpTestResponse& Length(std::string text)
    {
        AnnouncedLength = std::move(text);
        return *this;
    }
    // The body is sent in chunks of at most 1000 bytes; without its last, empty chunk when cut.
    HttpTestResponse& InChunks(bool ended = true)
    {
        Chunked = true;
        ChunkedEnded = ended;
        return *this;
    }
    // After the body, the same bytes again and again, as fast as the client reads, until it hangs
    // up. No Content-Length.
    HttpTestResponse& Endless()
    {
        Repeating = true;
        AnnouncedLength = "";
        return *this;
    }
    // Validators of this answer. A request whose If-None-Match names the tag (or whose
    // If-Modified-Since repeats the date) gets a 304 without a body.
    HttpTestResponse& Validators(std::string tag, std::string date)
    {
        ETag = std::move(tag);
        LastModified = std::move(date);
        Headers += "ETag: " + ETag + "\r\nLast-Modified: " + LastModified + "\r\n";
        return *this;
    }
    // "Cache-Control: max-age=3600" instead of "no-store".
    HttpTestResponse& Cacheable()
    {
        CacheControl = "max-age=3600";
        return *this;
    }

    int Status = 200;
    std::string Body;
    // How many bytes of the body are sent before the connection is closed; Content-Length still
    // announces the whole body, so the client sees a transfer that broke part-way.
    size_t CutAfter = std::string::npos;
    std::string Headers; // each line ending in CR LF
    Stall StallAt = Stall::None;
    uint32_t ByteIntervalMs = 0;
    HANDLE Release = nullptr;
    std::optional<std::string> AnnouncedLength; // nullopt: the body's size
    bool Chunked = false;
    bool ChunkedEnded = true;
    bool Repeating = false;
    std::string ETag;
    std::string LastModified;
    std::string CacheControl = "no-store";
};

// A manual-reset event the test owns and sets to let a held answer go (HttpTestResponse's
// HeldUntil); set on destruction too, so no answer stays held past the test.
class HttpTestEvent {
public:
    HttpTestEvent()
        : m_event(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~HttpTestEvent()
    {
        SetEvent(m_event);
        CloseHandle(m_event);
    }
    HttpTestEvent(const HttpTestEvent&) = delete;
    HttpTestEvent& operator=(const HttpTestEvent&) = delete;
    HANDLE Get() const { return m_event; }
    void Set() { SetEvent(m_event); }

private:
    HANDLE m_event;
};

class HttpTestServer {
public:
    HttpTestServer()
    {
        WSADATA data {};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = Loopback(0);
        int length = sizeof(address);
        if (m_listener == INVALID_SOCKET || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || listen(m_listener, 8) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            closesocket(m_listener);
            WSACleanup();
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }

    ~HttpTestServer()
    {
        // A connection of our own wakes the accepting thread, which then sees the stop flag.
        m_stopping = true;
        SOCKET wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = Loopback(m_port);
        connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        m_thread.join();
        for (std::thread& answer : m_answers)
            answer.join();
        closesocket(wake);
        closesocket(m_listener);
        WSACleanup();
    }

    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // Paths without a response get a 404 page.
    void Serve(const std::string& path, HttpTestResponse response)
    {
        std::lock_guard lock(m_mutex);
        m_responses[path] = std::move(response);
    }

    int Requests() const
    {
        std::lock_guard lock(m_mutex);
        int total = 0;
        for (const auto& [path, count] : m_requests)
            total += count;
        return total;
    }
    int Requests(const std::string& path) const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(path);
        return found == m_requests.end() ? 0 : found->second;
    }

    // The request line and headers of the last request, as received, each line ending in CR LF.
    std::string LastRequestHead() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastRequestHead;
    }

    // Requests whose answer waits for its release event now.
    int Held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    // Waits until that many requests are held: the condition, bounded so that a fault fails the
    // test instead of hanging it.
    bool WaitUntilHeld(int count) const
    {
        std::unique_lock lock(m_mutex);
        return m_heldChanged.wait_for(lock, std::chrono::seconds(20), [&] { return m_held >= count; });
    }
    // 304 answers sent.
    int NotModified() const { return m_notModified; }

    // Connections that began with a TLS record instead of a request (a client speaking https to
    // this plain server); each is closed at once.
    int SecureHandshakes() const { return m_handshakes; }

    static constexpr const char* NotFoundPage = "<html><body><h1>404 Not Found</h1></body></html>";

    // A port on 127.0.0.1 with no listener behind it: bound once by the system's choice, then
    // released. Needs Winsock started (an HttpTestServer alive).
    static uint16_t UnusedPort()
    {
        SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = Loopback(0);
        int length = sizeof(address);
        bind(probe, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        closesocket(probe);
        return ntohs(address.sin_port);
    }

private:
    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void Run()
    {
        while (true) {
            SOCKET client = accept(m_listener, nullptr, nullptr);
            if (m_stopping) {
                if (client != INVALID_SOCKET)
                    closesocket(client);
                return;
            }
            if (client != INVALID_SOCKET)
                m_answers.emplace_back([this, client] { Answer(client); });
        }
    }

    static std::string StatusText(int status)
    {
        switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
        }
    }

    // Holds the connection for up to the given time (0: until it ends), in short steps; false
    // once the client has hung up (it sends nothing after its request, so a readable socket means
    // it is gone) or the server stops.
    bool Hold(SOCKET client, uint32_t milliseconds) const
    {
        constexpr uint32_t stepMs = 20;
        for (uint32_t waited = 0; milliseconds == 0 || waited < milliseconds; waited += stepMs) {
            if (m_stopping)
                return false;
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(client, &readable);
            timeval step { 0, stepMs * 1000 };
            if (select(0, &readable, nullptr, nullptr, &step) != 0)
                return false;
        }
        return true;
    }

    // The value of a request header, matched without regard to case; empty when absent.
    static std::string HeaderValue(const std::string& request, const std::string& name)
    {
        std::string lower = request;
        std::string key = "\r\n" + name + ":";
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find(key);
        if (at == std::string::npos)
            return {};
        size_t start = at + key.size();
        while (start < request.size() && request[start] == ' ')
            ++start;
        return request.substr(start, request.find("\r\n", start) - start);
    }

    // Waits for the release event; false once the client has hung up or the server stops.
    bool HoldUntil(SOCKET client, HANDLE release) const
    {
        while (WaitForSingleObject(release, 0) != WAIT_OBJECT_0)
            if (!Hold(client, 20))
                return false;
        return true;
    }

    static void SendAll(SOCKET client, const char* data, size_t size)
    {
        while (size > 0) {
            int sent = send(client, data, static_cast<int>(size), 0);
            if (sent <= 0)
                return;
            data += sent;
            size -= static_cast<size_t>(sent);
        }
    }

    void Answer(SOCKET client)
    {
        DWORD timeoutMs = 5000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof(timeoutMs));
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            int got = recv(client, buffer, sizeof(buffer), 0);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<size_t>(got));
            // A TLS handshake record: this server speaks no TLS.
            if (request[0] == 0x16) {
                ++m_handshakes;
                closesocket(client);
                return;
            }
        }
        // "GET /path HTTP/1.1"
        size_t pathStart = request.find(' ');
        size_t pathEnd = pathStart == std::string::npos ? std::string::npos : request.find(' ', pathStart + 1);
        if (pathEnd == std::string::npos) {
            closesocket(client);
            return;
        }
        std::string path = request.substr(pathStart + 1, pathEnd - pathStart - 1);

        HttpTestResponse response { 404, NotFoundPage };
        {
            std::lock_guard lock(m_mutex);
            ++m_requests[path];
            m_lastRequestHead = request.substr(0, request.find("\r\n\r\n") + 2);
            if (auto found = m_responses.find(path); found != m_responses.end())
                response = found->second;
        }
        if (response.StallAt == HttpTestResponse::Stall::BeforeHead) {
            Hold(client, 0);
            closesocket(client);
            return;
        }
        if (response.Release) {
            {
                std::lock_guard lock(m_mutex);
                ++m_held;
            }
            m_heldChanged.notify_all();
            const bool released = HoldUntil(client, response.Release);
            {
                std::lock_guard lock(m_mutex);
                --m_held;
            }
            if (!released) {
                closesocket(client);
                return;
            }
        }
        // If-None-Match, when sent, decides alone.
        const std::string tag = HeaderValue(request, "If-None-Match");
        const bool notModified = tag.empty()
            ? !response.LastModified.empty() && HeaderValue(request, "If-Modified-Since") == response.LastModified
            : !response.ETag.empty() && tag == response.ETag;
        if (notModified) {
            ++m_notModified;
            response.Status = 304;
            response.Body.clear();
            response.Repeating = false;
            response.Chunked = false;
        }
        std::string head = "HTTP/1.1 " + std::to_string(response.Status) + " " + StatusText(response.Status)
            + "\r\nContent-Type: application/octet-stream";
        if (response.Chunked)
            head += "\r\nTransfer-Encoding: chunked";
        else if (!notModified && response.AnnouncedLength.value_or("x") != "")
            head += "\r\nContent-Length: " + response.AnnouncedLength.value_or(std::to_string(response.Body.size()));
        head += "\r\nCache-Control: " + response.CacheControl + "\r\nConnection: close\r\n" + response.Headers + "\r\n";
        SendAll(client, head.data(), head.size());
        const size_t bodyBytes = std::min(response.CutAfter, response.Body.size());
        if (response.Chunked) {
            for (size_t at = 0; at < bodyBytes; at += 1000) {
                const size_t size = std::min<size_t>(1000, bodyBytes - at);
                char size_line[16];
                std::snprintf(size_line, sizeof(size_line), "%zx\r\n", size);
                SendAll(client, size_line, std::strlen(size_line));
                SendAll(client, response.Body.data() + at, size);
                SendAll(client, "\r\n", 2);
            }
            if (response.ChunkedEnded)
                SendAll(client, "0\r\n\r\n", 5);
        } else if (response.Repeating) {
            while (!m_stopping && !response.Body.empty()) {
                if (send(client, response.Body.data(), static_cast<int>(response.Body.size()), 0) <= 0)
                    break;
            }
        } else if (response.ByteIntervalMs == 0) {
            SendAll(client, response.Body.data(), bodyBytes);
        } else {
            for (size_t i = 0; i < bodyBytes; ++i) {
                SendAll(client, response.Body.data() + i, 1);
                if (!Hold(client, response.ByteIntervalMs))
                    break;
            }
        }
        if (response.StallAt == HttpTestResponse::Stall::AfterBody)
            Hold(client, 0);
        // Close gracefully, so the client reads everything that was sent before the end.
        shutdown(client, SD_SEND);
        while (recv(client, buffer, sizeof(buffer), 0) > 0) { }
        closesocket(client);
    }

    SOCKET m_listener = INVALID_SOCKET;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_answers; // only the accepting thread adds to it
    mutable std::mutex m_mutex;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_handshakes = 0;
    int m_held = 0; // under m_mutex
    mutable std::condition_variable m_heldChanged;
    std::atomic<int> m_notModified = 0;
    std::map<std::string, HttpTestResponse> m_responses;
    std::map<std::string, int> m_requests;
    std::string m_lastRequestHead;
};

// A port on 127.0.0.1 whose connections never complete: a listener with the shortest accept
// queue, filled with connections it never accepts. The system then drops every further SYN, so a
// client's connect waits as if the address never answered, until its own time-out (minutes).
// Filled() says whether the queue was seen to fill, checked by a last connection that did not
// complete within half a second.
class UnansweredAddress {
public:
    UnansweredAddress()
    {
        WSADATA data {};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw std::runtime_error("WSAStartup failed");
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (m_listener == INVALID_SOCKET || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || listen(m_listener, 1) != 0
            || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // The queue holds a connection or two beyond the backlog; a handful more than that is
        // plenty.
        for (int attempt = 0; attempt < 8 && !m_filled; ++attempt) {
            SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (filler == INVALID_SOCKET)
                return;
            m_fillers.push_back(filler);
            u_long nonBlocking = 1;
            ioctlsocket(filler, FIONBIO, &nonBlocking);
            connect(filler, reinterpret_cast<sockaddr*>(&address), length);
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(filler, &writable);
            timeval wait { 0, 500000 };
            m_filled = select(0, nullptr, &writable, nullptr, &wait) == 0;
        }
    }
    ~UnansweredAddress()
    {
        for (SOCKET filler : m_fillers)
            closesocket(filler);
        if (m_listener != INVALID_SOCKET)
            closesocket(m_listener);
        WSACleanup();
    }
    UnansweredAddress(const UnansweredAddress&) = delete;
    UnansweredAddress& operator=(const UnansweredAddress&) = delete;

    bool Filled() const { return m_filled; }
    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    SOCKET m_listener = INVALID_SOCKET;
    uint16_t m_port = 0;
    bool m_filled = false;
    std::vector<SOCKET> m_fillers;
};
