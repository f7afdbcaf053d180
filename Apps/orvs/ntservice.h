// CNTService: the service shell of the servers. It turns the command line
// into one action (usage, install, uninstall, start or end the installed
// service, run under the service manager, run in the console or faceless),
// talks to the service manager (dispatcher, service main, control handler,
// status reports), registers the program as an event source and writes
// event-log entries, and runs the hidden window of the faceless mode.
//
// A derived class supplies the work (Run) and the way to stop it (Stop); Stop
// must be safe to call from another thread while Run runs. One instance exists
// per process; CNTService::m_pThis reaches it from the static callbacks.
//
// The daemon server uses the same class with two policy flags changed:
// m_bFacelessMode false (no -f switch, no faceless mode, always the service
// manager) and m_bServiceMode cleared for its one-shot runs (Run is called
// directly, without the console line, the console handler or status reports).
#pragma once

#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {
class HiddenWindow;
}

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BOOL = int;

// Event ids of the program's message table ("%1\r\n" each).
inline constexpr DWORD EVMSG_ERROR = 0xC0000002;
inline constexpr DWORD EVMSG_WARNING = 0x80000001;
inline constexpr DWORD EVMSG_INFORMATION = 0x40000000;
inline constexpr DWORD EVENT_ID_DEFAULT = static_cast<DWORD>(-1);

// Registry keys the shell writes.
inline constexpr const char* kEventLogApplicationKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr const char* kRunServicesKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices";

class CNTService {
public:
    CNTService(const char* service_name, const char* display_name);
    ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    // Virtual operations, in slot order.
    virtual void ShowUsage();
    virtual void Run(int argc, char** argv) = 0;
    virtual void Stop() = 0;
    virtual void Pause();
    virtual void Continue();
    virtual void Shutdown();
    // Non-zero for success (the program's exit code is then 0).
    virtual BOOL ProcessCommandLine(int argc, char** argv);
    virtual BOOL RunAsService();
    virtual BOOL Install();
    virtual BOOL Uninstall();
    virtual BOOL End();
    virtual BOOL Start();
    virtual BOOL RunInteractive(int argc, char** argv, BOOL faceless);
    virtual void AddEventSource(const char* message_file, DWORD types);
    virtual void RemoveEventSource();
    // type 1 error, 2 warning, 4 information; id -1 picks the type's default.
    virtual void LogEvent(const char* text, WORD type, DWORD id);

    static void ServiceMain(int argc, char** argv);
    static void ControlHandler(DWORD control);
    static bool ConsoleCtrlHandler(DWORD event);
    BOOL ReportStatus(DWORD state, DWORD wait_hint);
    // The text of the error of the last failed system call on this thread,
    // when it fits with 14 bytes to spare; else the empty text.
    static char* LastErrorText(char* buffer, DWORD size);
    void OpenConsole();

    // The error code LastErrorText describes (the shell's stand-in for the
    // thread's last system error).
    static void SetLastError(DWORD error);
    static DWORD GetLastError();

    static CNTService* m_pThis;

protected:
    const char* m_pszServiceName;
    const char* m_pszDisplayName;
    DWORD m_dwCheckPoint = 0;
    DWORD m_dwLastError = 0;
    BOOL m_bInteractive = 0;
    platform::ServiceStatus m_Status;
    platform::ServiceStatusHandle m_hServiceStatus = 0;
    DWORD m_dwControlsAccepted = platform::SERVICE_ACCEPT_STOP;
    std::string m_strUser; // account put into event-log entries; empty when unknown
    BOOL m_bIsNT = 1;      // a service manager is there
    BOOL m_bConsoleOpened = 0;
    DWORD m_dwDesiredAccess = platform::SERVICE_ALL_ACCESS;
    DWORD m_dwServiceType = platform::SERVICE_WIN32_OWN_PROCESS;
    DWORD m_dwStartType = platform::SERVICE_AUTO_START;
    DWORD m_dwErrorControl = platform::SERVICE_ERROR_NORMAL;
    const char* m_pszLoadOrderGroup = nullptr;
    DWORD m_dwTagID = 0;
    const char* m_pszDependencies = nullptr;
    const char* m_pszAccount = nullptr;
    const char* m_pszPassword = nullptr; // points into m_strPassword, never stored or shown
    const char* m_pszWindowClass = "_FacelessWndProc_";

    // Exit codes of the run: a derived class whose Run failed sets them
    // before Run returns. The stopped report carries them, a console or
    // faceless run then fails (exit code 1), and so does the service process.
    DWORD m_dwWin32ExitCode = 0;
    DWORD m_dwServiceSpecificExitCode = 0;

    // Policy flags.
    bool m_bFacelessMode = true; // false: the daemon's variant
    bool m_bServiceMode = true;  // cleared by the daemon's one-shot switches

private:
    BOOL WaitWhile(DWORD pending_state, DWORD& final_state);
    // Connects to the service manager and opens this service, saying on the
    // console what failed.
    BOOL OpenServiceOrSay(platform::ServiceManager& manager);
    // Stops the running service and says whether it stopped: 1 stopped,
    // 0 failed to stop, -1 the stop was refused (nothing said).
    int StopServiceAndSay(platform::ServiceManager& manager);
    // Closes the faceless program's hidden window and says whether it
    // stopped: 1 stopped, 0 failed to stop, -1 no window (nothing said).
    int CloseWindowAndSay();
    void FacelessWindowThread();
    void FacelessWindowProc(DWORD message);

    std::string m_strPassword;
    std::mutex m_statusLock;
    std::shared_ptr<platform::HiddenWindow> m_pWindow;
    std::atomic<bool> m_bRunDone{false};
};
