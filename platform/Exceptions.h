#pragma once
// The exception classes that the picture classes and the plugin raise. Every failure inside a
// module is an exception whose message is the exact text the user (or a test) sees.
#include <exception>
#include <new>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message)
        : m_message(std::move(message))
    {
    }
    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& Message() const { return m_message; }

private:
    std::string m_message;
};

// A GDI call failed (the message is the system's text for the last error).
class EOutOfResources : public Exception {
    using Exception::Exception;
};
// A picture that cannot be read, or an unknown file extension.
class EInvalidGraphic : public Exception {
    using Exception::Exception;
};
class EInvalidGraphicOperation : public Exception {
    using Exception::Exception;
};
class EOutOfMemory : public Exception {
    using Exception::Exception;
};
class EStreamError : public Exception {
    using Exception::Exception;
};
class EFOpenError : public EStreamError {
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
    using EStreamError::EStreamError;
};
class EConvertError : public Exception {
    using Exception::Exception;
};

// Whether a failure comes from the system rather than from the bytes read: memory or GDI objects
// used up, or a file that could not be opened. The same bytes may load at the next attempt, so such
// a failure is never remembered for them. Every other failure (a format error, a picture over its
// budget, bytes that end too soon) comes from the bytes and comes again with them.
inline bool IsSystemFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const EOutOfMemory&) {
        return true;
    } catch (const EOutOfResources&) {
        return true;
    } catch (const EFOpenError&) {
        return true;
    } catch (...) {
        return false;
    }
}
