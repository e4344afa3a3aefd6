#include "platform/SystemThread.h"
#include <memory>
#include <system_error>
#include <windows.h>

namespace {

struct TStartBlock {
    TSystemThread::TProcedure Procedure = nullptr;
    void* Argument = nullptr;
    HMODULE Module = nullptr;
};

DWORD WINAPI RunThread(void* parameter)
{
    const TStartBlock start = *std::unique_ptr<TStartBlock>(static_cast<TStartBlock*>(parameter));
    start.Procedure(start.Argument);
    // Gives back the module reference taken for this thread; when it was the last, the module is
    // unloaded here and the thread ends in the system's code.
    FreeLibraryAndExitThread(start.Module, 0);
}

} // namespace

TThreadId CurrentThreadId()
{
    return GetCurrentThreadId();
}

TSystemThread::~TSystemThread()
{
    if (m_handle)
        CloseHandle(m_handle);
}

void TSystemThread::Start(TProcedure procedure, void* argument)
{
    auto start = std::make_unique<TStartBlock>(TStartBlock { procedure, argument, nullptr });
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunThread), &start->Module))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleHandleEx");
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, &RunThread, start.get(), 0, &id);
    if (!handle) {
        // The code is read before FreeLibrary can change it; with no thread to give the module
        // reference back, it is released here.
        const DWORD error = GetLastError();
        FreeLibrary(start->Module);
        throw std::system_error(static_cast<int>(error), std::system_category(), "CreateThread");
    }
    start.release(); // the thread owns it now
    m_handle = handle;
    m_id = id;
}

bool TSystemThread::Joinable() const
{
    return m_handle != nullptr;
}

void TSystemThread::Join()
{
    WaitForSingleObject(m_handle, INFINITE);
    Detach();
}

void TSystemThread::Detach()
{
    CloseHandle(m_handle);
    m_handle = nullptr;
}

bool TSystemThread::IsCurrent() const
{
    // Detach leaves m_id as it was and Windows reuses ids, so the handle is tested first.
    return m_handle && m_id == GetCurrentThreadId();
}

void TSystemThread::SetPriority(TThreadPriority priority)
{
    // Indexed by the enum's value, so the order must match TThreadPriority.
    static constexpr int systemPriority[] = {
        THREAD_PRIORITY_IDLE,
        THREAD_PRIORITY_LOWEST,
        THREAD_PRIORITY_BELOW_NORMAL,
        THREAD_PRIORITY_NORMAL,
        THREAD_PRIORITY_ABOVE_NORMAL,
        THREAD_PRIORITY_HIGHEST,
        THREAD_PRIORITY_TIME_CRITICAL,
    };
    if (m_handle)
        SetThreadPriority(m_handle, systemPriority[static_cast<int>(priority)]);
}
