/*
 * Runs a server object as a service, in a console or behind a hidden window, and installs,
 * removes, starts or stops it. ProcessCommandLine picks the path. As a service, the dispatcher
 * calls ServiceMain, which reports the state around Run; otherwise RunInteractive calls Run
 * directly. Static callbacks find the object through m_pThis, m_statusLock guards the status
 * shared with the control handler, and platform errors pass through Failed into a per-thread code
 * that LastErrorText turns into text. BOOL results are 1 for success and 0 for failure.
 */
#include "ntservice.h"

#include "switches.h"

#include "platform/console_control.h"
#include "platform/event_log.h"
#include "platform/hidden_window.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/state_files.h"
#include "platform/winerror.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

// The service and console callbacks carry no object of their own and reach it here. With two
// objects, the one built last receives them.
CNTService* CNTService::m_pThis = nullptr;

namespace {

// One code for each thread, so an error on the dispatcher's or the window's thread does not
// overwrite the one another thread is about to print.
thread_local DWORD t_last_error = 0;

// The service manager polls a starting or stopping service once a second.
constexpr auto kPollInterval = std::chrono::seconds(1);

// A success leaves the stored code alone; a failure replaces it, so LastErrorText has to run
// before the next call that may fail.
bool Failed(platform::WinError err) {
    if (err == platform::winerr::Success)
        return false;
    CNTService::SetLastError(err);
    return true;
}

// The program's own path, as the service manager starts it.
bool ProgramPath(char* buffer, std::size_t size) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) {
        CNTService::SetLastError(platform::FromErrno(errno));
        return false;
    }
    // A result that fills the space may have been cut, so it counts as too long: with a buffer of
    // 1024 bytes the longest path accepted has 1022.
    if (static_cast<std::size_t>(n) >= size - 1) {
        CNTService::SetLastError(platform::winerr::InsufficientBuffer);
        return false;
    }
    buffer[n] = '\0';
    return true;
}

std::string EventSourceKey(const char* service_name) {
    return std::string(kEventLogApplicationKey) + "\\" + service_name;
}

} // namespace

void CNTService::SetLastError(DWORD error) {
    t_last_error = error;
}

DWORD CNTService::GetLastError() {
    return t_last_error;
}

CNTService::CNTService(const char* service_name, const char* display_name)
    : m_pszServiceName(service_name), m_pszDisplayName(display_name) {
    m_Status.service_type = m_dwServiceType;
    m_Status.current_state = platform::SERVICE_STOPPED;
    m_pThis = this;
}

CNTService::~CNTService() {
    std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
    if (m_pThis == this)
        m_pThis = nullptr;
}

// These bodies do nothing: a pause or continue control that reaches them changes only the recorded
// state, and a shutdown control changes nothing.
void CNTService::ShowUsage() {}
void CNTService::Pause() {}
void CNTService::Continue() {}
void CNTService::Shutdown() {}

BOOL CNTService::ProcessCommandLine(int argc, char** argv) {
    // The values index both `table` and `letters`, so the three must keep the same order.
    enum {
        kQuery,
        kHelp,
        kAccount,
        kPassword,
        kInstall,
        kStart,
        kEnd,
        kUninstall,
        kDebug,
        kFaceless
    };
    switch_entry table[10];
    const char letters[10] = {'?', 'h', 'l', 'p', 'i', 's', 'e', 'u', 'd', 'f'};
    for (int i = 0; i < 10; ++i) {
        table[i].letter = static_cast<std::uint8_t>(letters[i]);
        table[i].kind = (i == kAccount || i == kPassword) ? SWITCH_TEXT : SWITCH_FLAG;
    }
    // -f is last in the array so that the daemon's variant, which has no
    // faceless switch, passes the first nine entries. The walk below follows
    // the shell's own order: usage, account, password, install, start, end,
    // uninstall, faceless, console; so the action latest in that order wins,
    // and -f with -d gives the faceless mode.
    const int entries = m_bFacelessMode ? 10 : 9;
    const bool error = parse_switches(table, entries, argc, argv, 0);

    using Action = BOOL (CNTService::*)();
    Action action = nullptr;
    bool usage = false;
    BOOL faceless = 0;
    if (table[kQuery].seen || table[kHelp].seen)
        usage = true;
    if (table[kAccount].seen && table[kAccount].error == 0)
        m_pszAccount = table[kAccount].value;
    if (table[kPassword].seen && table[kPassword].error == 0) {
        // Keep the password in memory only, and blank it in the argument
        // strings so that it does not show in the process list.
        m_strPassword = table[kPassword].value;
        // The copy above must be made first, because this overwrites the argument itself. The
        // length stays the same, so nothing beyond the argument's end is written.
        std::memset(table[kPassword].value, '*', std::strlen(table[kPassword].value));
        m_pszPassword = m_strPassword.c_str();
    }
    // Each later test replaces the earlier choice, and one action runs: -i with -s only starts the
    // service.
    if (table[kInstall].seen)
        action = &CNTService::Install;
    if (table[kStart].seen)
        action = &CNTService::Start;
    if (table[kEnd].seen)
        action = &CNTService::End;
    if (table[kUninstall].seen)
        action = &CNTService::Uninstall;
    if (m_bFacelessMode && table[kFaceless].seen) {
        faceless = 1;
        m_bInteractive = 1;
        action = nullptr;
    }
    // Console mode drops any action, so -u with -d runs the server and removes nothing.
    if (table[kDebug].seen) {
        m_bInteractive = 1;
        action = nullptr;
    }

    if (error || usage) {
        ShowUsage();
        // A switch error is a failure; asking for the usage is not.
        return error ? 0 : 1;
    }
    // No action chosen means running as a service; with m_bIsNT clear and a faceless mode
    // available, it becomes a faceless run instead.
    if (!m_bInteractive && m_bServiceMode && action == nullptr) {
        action = &CNTService::RunAsService;
        if (!m_bIsNT && m_bFacelessMode) {
            faceless = 1;
            m_bInteractive = 1;
        }
    }
    // Without service mode any action switch is passed over and the server simply runs. Beyond
    // this test `action` cannot be null, because the block above filled it in.
    if (m_bInteractive || !m_bServiceMode)
        return RunInteractive(argc, argv, faceless);
    return (this->*action)();
}

BOOL CNTService::RunAsService() {
    const platform::WinError err = platform::ServiceDispatcher::Run(
        m_pszServiceName, [](int argc, char** argv) { CNTService::ServiceMain(argc, argv); });
    if (Failed(err)) {
        char text[256];
        LogEvent(LastErrorText(text, 255), platform::EVENTLOG_ERROR_TYPE, EVENT_ID_DEFAULT);
        return 0;
    }
    return m_dwWin32ExitCode == 0 ? 1 : 0;
}

// Registration comes first because ReportStatus needs the handle it yields. If it fails, no state
// can be reported, and Run is not called.
void CNTService::ServiceMain(int argc, char** argv) {
    CNTService* self = m_pThis;
    if (self == nullptr)
        return;
    platform::ServiceStatusHandle handle = 0;
    if (Failed(platform::ServiceDispatcher::RegisterHandler(
            self->m_pszServiceName,
            [](std::uint32_t control) { CNTService::ControlHandler(control); }, handle)))
        return;
    {
        // The handler may already be called (interrogation) on the dispatcher's thread.
        std::lock_guard<std::mutex> guard(self->m_statusLock);
        self->m_hServiceStatus = handle;
    }
    // A failed report is logged by ReportStatus; the service then does not run.
    if (self->ReportStatus(platform::SERVICE_START_PENDING, 3000))
        self->Run(argc, argv);
    // Reached whether Run returned or was skipped. Only this state carries the exit codes, so they
    // have to be set before Run returns.
    self->ReportStatus(platform::SERVICE_STOPPED, 3000);
}

// The cases that touch the status hold m_statusLock in a block of their own and release it before
// the call that follows: ReportStatus takes the same lock, and a std::mutex locked twice by one
// thread would deadlock. Stop, pause and continue record the new state here; only an interrogation
// makes this method send it.
void CNTService::ControlHandler(DWORD control) {
    CNTService* self = m_pThis;
    if (self == nullptr)
        return;
    DWORD state;
    switch (control) {
    case platform::SERVICE_CONTROL_STOP: {
        std::lock_guard<std::mutex> guard(self->m_statusLock);
        self->m_Status.current_state = platform::SERVICE_STOP_PENDING;
    }
        self->Stop();
        break;
    case platform::SERVICE_CONTROL_PAUSE: {
        std::lock_guard<std::mutex> guard(self->m_statusLock);
        self->m_Status.current_state = platform::SERVICE_PAUSED;
    }
        self->Pause();
        break;
    case platform::SERVICE_CONTROL_CONTINUE: {
        std::lock_guard<std::mutex> guard(self->m_statusLock);
        self->m_Status.current_state = platform::SERVICE_CONTINUE_PENDING;
    }
        self->Continue();
        break;
    case platform::SERVICE_CONTROL_INTERROGATE: {
        std::lock_guard<std::mutex> guard(self->m_statusLock);
        state = self->m_Status.current_state;
    }
        self->ReportStatus(state, 3000);
        break;
    case platform::SERVICE_CONTROL_SHUTDOWN:
        self->Shutdown();
        break;
    default:
        break;
    }
}

// Builds the status under the lock and sends a copy after releasing it, so the dispatcher call
// does not hold up the control handler. Outside a service run there is no manager to tell, and 1
// lets the caller go on.
BOOL CNTService::ReportStatus(DWORD state, DWORD wait_hint) {
    if (m_bInteractive || !m_bServiceMode)
        return 1;
    platform::ServiceStatus status;
    platform::ServiceStatusHandle handle;
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        handle = m_hServiceStatus;
        m_Status.service_type = m_dwServiceType;
        m_Status.current_state = state;
        m_Status.controls_accepted =
            state == platform::SERVICE_START_PENDING ? 0 : m_dwControlsAccepted;
        const bool stopped = state == platform::SERVICE_STOPPED;
        m_Status.win32_exit_code = stopped ? m_dwWin32ExitCode : 0;
        m_Status.service_specific_exit_code = stopped ? m_dwServiceSpecificExitCode : 0;
        m_Status.wait_hint = wait_hint;
        // The check point rises with each report other than running and stopped, which shows a
        // manager progress in a pending state. The counter is not reset in between: starting from
        // 0, start pending sends 1, running 0 and a later stop pending 2.
        m_Status.check_point =
            (state == platform::SERVICE_RUNNING || state == platform::SERVICE_STOPPED)
                ? 0
                : ++m_dwCheckPoint;
        status = m_Status;
    }
    if (Failed(platform::ServiceDispatcher::SetStatus(handle, status))) {
        LogEvent("SetServiceStatus() failed", platform::EVENTLOG_ERROR_TYPE, EVENT_ID_DEFAULT);
        return 0;
    }
    return 1;
}

// The result true means the event is handled; false leaves it to its default. Stop is called here
// while RunInteractive is still waiting inside Run.
bool CNTService::ConsoleCtrlHandler(DWORD event) {
    switch (event) {
    case platform::CTRL_C_EVENT:
    case platform::CTRL_BREAK_EVENT:
    case platform::CTRL_CLOSE_EVENT:
    case platform::CTRL_LOGOFF_EVENT:
    case platform::CTRL_SHUTDOWN_EVENT:
        if (m_pThis == nullptr)
            return false;
        std::printf("Stopping %s.\n", m_pThis->m_pszDisplayName);
        std::fflush(stdout);
        m_pThis->Stop();
        return true;
    default:
        return false;
    }
}

BOOL CNTService::RunInteractive(int argc, char** argv, BOOL faceless) {
    std::thread window_thread;
    // Cleared before the window thread starts, since that thread reads it.
    m_bRunDone = false;
    if (faceless && m_bFacelessMode) {
        m_pWindow = std::make_shared<platform::HiddenWindow>();
        // A system shutdown (SIGTERM) is the end-session message of the
        // hidden window; other console events keep their default.
        platform::ConsoleControl::SetHandler([window = m_pWindow](std::uint32_t event) {
            if (event != platform::CTRL_SHUTDOWN_EVENT)
                return false;
            // Only destroys the window; its message loop then leads through FacelessWindowProc to
            // Stop.
            window->Destroy();
            return true;
        });
        if (!Failed(m_pWindow->Create(m_pszWindowClass))) {
            window_thread = std::thread([this] { FacelessWindowThread(); });
        } else {
            // No window to end the run through: signals keep their default.
            char text[256];
            LogEvent(LastErrorText(text, 255), platform::EVENTLOG_ERROR_TYPE, EVENT_ID_DEFAULT);
            platform::ConsoleControl::RemoveHandler();
        }
    } else if (m_bServiceMode) {
        OpenConsole();
        std::printf("Running %s in Console mode.  Ctrl-C or Ctrl-Break to stop.\n",
                    m_pszDisplayName);
        std::fflush(stdout);
        platform::ConsoleControl::SetHandler(
            [](std::uint32_t event) { return CNTService::ConsoleCtrlHandler(event); });
    }
    Run(argc, argv);
    // Must be set before Destroy below: the window's end reaches FacelessWindowProc, which would
    // otherwise call Stop on a server that has already finished.
    m_bRunDone = true;
    // The thread runs only when the window could be created. It uses m_pWindow, so it is joined
    // before the pointer is reset.
    if (window_thread.joinable()) {
        m_pWindow->Destroy();
        window_thread.join();
    }
    if (faceless || m_bServiceMode)
        platform::ConsoleControl::RemoveHandler();
    m_pWindow.reset();
    return m_dwWin32ExitCode == 0 ? 1 : 0;
}

void CNTService::FacelessWindowThread() {
    m_pWindow->RunMessageLoop([this] { FacelessWindowProc(platform::WM_DESTROY); });
}

void CNTService::FacelessWindowProc(DWORD message) {
    // Destroying the window stops the server, unless Run has already ended.
    if (message == platform::WM_DESTROY && !m_bRunDone)
        Stop();
}

// Polls once a second, with no time limit, while the service stays in `pending_state`. The callers
// look at final_state and not at the result, so it is set after a failed query too: Start then
// takes the service as not running, StopServiceAndSay as stopped.
BOOL CNTService::WaitWhile(DWORD pending_state, DWORD& final_state) {
    platform::ServiceManager manager;
    platform::ServiceStatus status;
    std::this_thread::sleep_for(kPollInterval);
    for (;;) {
        if (Failed(manager.Query(m_pszServiceName, status))) {
            final_state = platform::SERVICE_STOPPED;
            return 0;
        }
        if (status.current_state != pending_state)
            break;
        std::printf(".");
        std::fflush(stdout);
        std::this_thread::sleep_for(kPollInterval);
    }
    final_state = status.current_state;
    return 1;
}

// Registers the program under its own path: as a service when m_bIsNT is set or there is no
// faceless mode, otherwise as a value under kRunServicesKey. Uninstall, Start and End test the
// same condition, and all four must agree, or one would look for the server where another did not
// put it.
BOOL CNTService::Install() {
    char text[256];
    OpenConsole();
    char path[1024];
    if (!ProgramPath(path, sizeof path)) {
        std::printf("Unable to install %s - %s\n", m_pszDisplayName, LastErrorText(text, 255));
        return 0;
    }
    if (m_bIsNT || !m_bFacelessMode) {
        platform::ServiceManager manager;
        if (Failed(manager.Connect())) {
            std::printf("OpenSCManager failed - %s\n", LastErrorText(text, 255));
            return 0;
        }
        platform::ServiceConfig config;
        config.name = m_pszServiceName;
        config.display_name = m_pszDisplayName;
        config.binary_path = path;
        config.load_order_group = m_pszLoadOrderGroup ? m_pszLoadOrderGroup : "";
        config.dependencies = m_pszDependencies ? m_pszDependencies : "";
        config.account = m_pszAccount ? m_pszAccount : "";
        config.service_type = m_dwServiceType;
        config.start_type = m_dwStartType;
        config.error_control = m_dwErrorControl;
        if (Failed(manager.Create(config, m_pszPassword))) {
            std::printf("CreateService failed - %s\n", LastErrorText(text, 255));
            return 0;
        }
        // Comes before LogEvent, so that the first entry already finds its source registered.
        AddEventSource(path, 7);
        LogEvent("Service installed", platform::EVENTLOG_INFORMATION_TYPE, EVENT_ID_DEFAULT);
        std::printf("%s installed.\n", m_pszDisplayName);
        return 1;
    }
    platform::Registry registry;
    if (Failed(registry.CreateKey(kRunServicesKey)) ||
        Failed(registry.SetString(kRunServicesKey, m_pszServiceName, path))) {
        std::printf("RegCreateKey failed - %s\n", LastErrorText(text, 255));
        return 0;
    }
    std::printf("%s installed.\n", m_pszDisplayName);
    return 1;
}

BOOL CNTService::Uninstall() {
    char text[256];
    OpenConsole();
    BOOL removed = 0;
    if (m_bIsNT || !m_bFacelessMode) {
        platform::ServiceManager manager;
        if (!OpenServiceOrSay(manager))
            return 0;
        // A stop control that fails gives -1 without a message; whatever the outcome, the deletion
        // goes on.
        StopServiceAndSay(manager);
        if (Failed(manager.Delete(m_pszServiceName))) {
            std::printf("DeleteService failed - %s\n", LastErrorText(text, 255));
            return 0;
        }
        // Runs only after the deletion succeeded, so a service that remains keeps its event
        // source.
        RemoveEventSource();
        removed = 1;
    } else {
        CloseWindowAndSay();
        platform::Registry registry;
        if (Failed(registry.CreateKey(kRunServicesKey))) {
            std::printf("RegCreateKey failed - %s\n", LastErrorText(text, 255));
            return 0;
        }
        removed = !Failed(registry.DeleteValue(kRunServicesKey, m_pszServiceName));
    }
    if (removed)
        std::printf("%s removed.\n", m_pszDisplayName);
    return removed;
}

BOOL CNTService::End() {
    OpenConsole();
    if (m_bIsNT || !m_bFacelessMode) {
        platform::ServiceManager manager;
        if (!OpenServiceOrSay(manager))
            return 0;
        // StopServiceAndSay can also give -1, which would pass as a true BOOL without the
        // comparison.
        return StopServiceAndSay(manager) == 1 ? 1 : 0;
    }
    return CloseWindowAndSay() == 1 ? 1 : 0;
}

// Connects, then opens the service by name, and prints which of the two failed. On success the
// caller goes on with the same manager object.
BOOL CNTService::OpenServiceOrSay(platform::ServiceManager& manager) {
    char text[256];
    if (Failed(manager.Connect())) {
        std::printf("OpenSCManager failed - %s\n", LastErrorText(text, 255));
        return 0;
    }
    if (Failed(manager.Open(m_pszServiceName))) {
        std::printf("OpenService failed - %s\n", LastErrorText(text, 255));
        return 0;
    }
    return 1;
}

// Gives 1 when the service stopped, 0 when it ended in another state, and -1 when the control
// failed, in which case nothing is printed.
int CNTService::StopServiceAndSay(platform::ServiceManager& manager) {
    platform::ServiceStatus status;
    if (Failed(manager.Control(m_pszServiceName, platform::SERVICE_CONTROL_STOP, status)))
        return -1;
    std::printf("Stopping %s.", m_pszDisplayName);
    std::fflush(stdout);
    DWORD state = 0;
    WaitWhile(platform::SERVICE_STOP_PENDING, state);
    if (state == platform::SERVICE_STOPPED) {
        std::printf("\n%s stopped.\n", m_pszDisplayName);
        return 1;
    }
    std::printf("\n%s failed to stop.\n", m_pszDisplayName);
    return 0;
}

// The faceless counterpart of StopServiceAndSay, with the same results: -1 without output when no
// window is found, 1 when the close message was delivered and answered with 0, and 0 otherwise.
int CNTService::CloseWindowAndSay() {
    const std::string root = platform::state::SystemRoot();
    if (!platform::HiddenWindow::Find(root, m_pszWindowClass))
        return -1;
    std::printf("Stopping %s.", m_pszDisplayName);
    std::fflush(stdout);
    std::int64_t result = 0;
    const platform::WinError err =
        platform::HiddenWindow::Send(root, m_pszWindowClass, platform::WM_CLOSE, 0, result);
    if (err != platform::winerr::Success || result != 0) {
        std::printf("\n%s failed to stop.\n", m_pszDisplayName);
        return 0;
    }
    std::printf("\n%s stopped.\n", m_pszDisplayName);
    return 1;
}

BOOL CNTService::Start() {
    char text[256];
    OpenConsole();
    if (m_bIsNT || !m_bFacelessMode) {
        platform::ServiceManager manager;
        if (!OpenServiceOrSay(manager))
            return 0;
        std::printf("Starting up %s.", m_pszDisplayName);
        std::fflush(stdout);
        if (Failed(manager.Start(m_pszServiceName))) {
            std::printf("\n%s failed to start: %s\n", m_pszDisplayName, LastErrorText(text, 255));
            return 0;
        }
        DWORD state = 0;
        WaitWhile(platform::SERVICE_START_PENDING, state);
        // Once the pending state is over only running counts; a service that stopped again at
        // once, or could no longer be queried, is reported as failed.
        if (state != platform::SERVICE_RUNNING) {
            std::printf("\n%s failed to start.\n", m_pszDisplayName);
            return 0;
        }
        std::printf("\n%s started.\n", m_pszDisplayName);
        return 1;
    }
    if (platform::HiddenWindow::Find(platform::state::SystemRoot(), m_pszWindowClass)) {
        std::printf("%s already started.\n", m_pszDisplayName);
        return 0;
    }
    char path[1024];
    if (!ProgramPath(path, sizeof path)) {
        std::printf("GetModuleFilename failed - %s\n", LastErrorText(text, 255));
        return 0;
    }
    std::printf("Starting up %s.", m_pszDisplayName);
    std::fflush(stdout);
    // Passed without switches, so the new process finds no action on its command line and
    // ProcessCommandLine chooses the mode from the object's own settings.
    if (Failed(platform::start_detached_process({path}))) {
        std::printf("\n%s failed to start: %s\n", m_pszDisplayName, LastErrorText(text, 255));
        return 0;
    }
    std::printf("\n%s started.\n", m_pszDisplayName);
    return 1;
}

// Writes the source's own key first, then adds its name to the shared Sources list. Failures end
// the work without a message and do not reach Install.
void CNTService::AddEventSource(const char* message_file, DWORD types) {
    platform::Registry registry;
    const std::string key = EventSourceKey(m_pszServiceName);
    if (registry.CreateKey(key) != platform::winerr::Success)
        return;
    registry.SetString(key, "EventMessageFile", message_file, platform::REG_EXPAND_SZ);
    registry.SetDword(key, "TypesSupported", types);
    std::vector<std::string> sources;
    const platform::WinError err =
        registry.GetMultiString(kEventLogApplicationKey, "Sources", sources);
    // FileNotFound means that there is no list yet, and it starts empty. After any other error the
    // list is left alone, since writing it back would drop the names that could not be read.
    if (err != platform::winerr::Success && err != platform::winerr::FileNotFound)
        return;
    if (std::find(sources.begin(), sources.end(), m_pszServiceName) != sources.end())
        return;
    sources.emplace_back(m_pszServiceName);
    registry.SetMultiString(kEventLogApplicationKey, "Sources", sources);
}

void CNTService::RemoveEventSource() {
    platform::Registry registry;
    registry.DeleteKey(EventSourceKey(m_pszServiceName));
    std::vector<std::string> sources;
    if (registry.GetMultiString(kEventLogApplicationKey, "Sources", sources) !=
        platform::winerr::Success)
        return;
    const auto before = sources.size();
    sources.erase(std::remove(sources.begin(), sources.end(), std::string(m_pszServiceName)),
                  sources.end());
    // The shared list is written back only if the name was really in it.
    if (sources.size() != before)
        registry.SetMultiString(kEventLogApplicationKey, "Sources", sources);
}

void CNTService::LogEvent(const char* text, WORD type, DWORD id) {
    // Taken before the event-source calls below, to keep the code that was current when the event
    // was logged.
    m_dwLastError = GetLastError();
    // For these two values the id follows from the type, and a type that is neither error nor
    // warning counts as information. Other ids pass through unchanged.
    if (id == static_cast<DWORD>(-1) || id == static_cast<DWORD>(-2)) {
        id = type == platform::EVENTLOG_ERROR_TYPE     ? EVMSG_ERROR
             : type == platform::EVENTLOG_WARNING_TYPE ? EVMSG_WARNING
                                                       : EVMSG_INFORMATION;
    }
    platform::EventSource source;
    if (platform::EventSource::Register(m_pszServiceName, source) != platform::winerr::Success)
        return;
    source.Report(type, 0, id, m_strUser, text != nullptr ? text : "");
    source.Deregister();
}

// Returns the buffer it was given, so that a call can stand directly as a printf argument; a text
// that does not fit gives the empty string.
char* CNTService::LastErrorText(char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0)
        return buffer;
    // The system's text ends with a line break of two characters; the text
    // is used only when it fits with 14 bytes to spare, without that break.
    const std::string message = platform::ErrorText(GetLastError());
    const std::size_t length_with_break = message.size() + 2;
    // With the size of 255 used here, a message of 239 characters gives 239 + 2 + 14 = 255 and is
    // copied, while one of 240 gives 256 and comes back empty.
    if (static_cast<std::size_t>(size) < length_with_break + 14) {
        buffer[0] = '\0';
        return buffer;
    }
    std::memcpy(buffer, message.c_str(), message.size() + 1);
    return buffer;
}

// setvbuf has to come before the first output on a stream, so the actions call this before they
// print; the flag makes later calls do nothing.
void CNTService::OpenConsole() {
    if (m_bConsoleOpened)
        return;
    // The program already has its standard handles; the console's are unbuffered.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    m_bConsoleOpened = 1;
}
