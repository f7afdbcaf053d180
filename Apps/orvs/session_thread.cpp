// The session's thread: start, the request loop's frame (log lines, error
// handling, clean-up) and the once-only end of a session on the main thread.

#include "server_state.h"
#include "session.h"
#include "sessionmgr.h"

#include "orv/log/log_text.h"

#include <boost/asio/post.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

namespace orvs {

namespace {

// How long Destroy waits for a session thread, before and after closing its
// socket.
constexpr boost::chrono::milliseconds kThreadWait{2500};

// The session whose thread this is (null on other threads). Set by the thread
// itself, so the check does not depend on when Start stores the thread object.
thread_local const Csession* ownSession = nullptr;

} // namespace

void Csession::Start() {
    try {
        thread_ = boost::thread(&Csession::SessionThreadProc, shared_from_this());
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to create session thread");
    }
}

void Csession::SessionThreadProc(std::shared_ptr<Csession> session) {
    ownSession = session.get();
    char id[16];
    std::snprintf(id, sizeof id, "%x", static_cast<unsigned>(::gettid()));
    session->SetId(id);

    char address[256];
    if (session->RemoteAddress(address, sizeof address) == 0) address[0] = '\0';
    MainLog().Log("(ID %s) Starting new session.  Client address %s", id, address);

    try {
        session->ServeRequests();
    } catch (const std::bad_alloc&) {
        ErrorLog().Log("(ID %s) Out of memory in server thread", id);
    } catch (const std::runtime_error& e) {
        ErrorLog().Log("(ID %s) Runtime error %s in SessionThreadProc", id,
                       orv::EscapeLogText(e.what()).c_str());
    } catch (const std::exception& e) {
        ErrorLog().Log("(ID %s) General exception %s in SessionThreadProc", id,
                       orv::EscapeLogText(e.what()).c_str());
    } catch (const boost::thread_interrupted&) {
        // A stop request met inside a handler: the session is being destroyed.
    }

    if (session->Destroyed())
        ErrorLog().Log("(ID %s) Ending session (forced shutdown)", id);
    else if (!session->Ended())
        ErrorLog().Log("(ID %s) Ending session (lost client connection)", id);
    MainLog().Log("(ID %s) Ending session", id);

    session->CloseAllHandles();

    // The session is destroyed on the main thread. A session already being
    // destroyed there is out of its manager's list and needs no second call.
    if (!session->Destroyed()) {
        if (Csessionmgr* manager = session->Manager())
            boost::asio::post(manager->Context(), [session] { Destroy(session); });
    }
}

void Csession::Destroy(const std::shared_ptr<Csession>& session) {
    if (!session) return;
    if (ownSession == session.get()) {
        ErrorLog().Log("Csession::Destroy(): invalid state");
        return;
    }
    if (session->destroyed_.exchange(true)) return;
    if (Csessionmgr* manager = session->Manager()) manager->RemoveSession(session.get());

    boost::thread& thread = session->thread_;
    bool ended = !thread.joinable() || thread.try_join_for(boost::chrono::milliseconds(0));
    // A thread inside a handler is asked to stop and given time to finish the
    // request; one blocked on its socket wakes when the socket is closed.
    if (!ended && !session->IsBusy()) {
        thread.interrupt();
        ended = thread.try_join_for(kThreadWait);
    }
    session->Close();
    if (!ended) ended = thread.try_join_for(kThreadWait);
    if (!ended) {
        // Killing a thread would leave its locks and files in an unknown
        // state; it is left to end on its own and keeps the session alive
        // until then.
        ErrorLog().Log("(ID %s) Session thread did not end; it is left to finish on its own",
                       session->Id().c_str());
        thread.detach();
    }
    thread = boost::thread();
}

} // namespace orvs
