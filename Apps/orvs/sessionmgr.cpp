/*
 * A timer armed in the constructor and again after each pass walks the session list for TCP
 * sessions whose current receive or send has run too long. One mutex guards both lists, and a
 * session's manager pointer is set and cleared under it together with its place in the list.
 * Teardown takes that mutex only to pick the next listener or session, so Close and Destroy run
 * with it free.
 */
#include "sessionmgr.h"

#include "listener.h"
#include "server_state.h"
#include "session.h"
#include "sessiontcp.h"

#include "platform/timing.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>

namespace orvs {

Csessionmgr::Csessionmgr(boost::asio::io_context& context) : Csessionmgr(context, Options{}) {}

Csessionmgr::Csessionmgr(boost::asio::io_context& context, Options options)
    : context_(context), options_(std::move(options)), watchdog_(context) {
    if (!options_.tick) options_.tick = [] { return platform::tick_count(); };
    Arm();
}

Csessionmgr::~Csessionmgr() {
    // A handler already queued cannot be recalled by cancel; it finds alive_ expired and returns
    // before it touches a member.
    alive_.reset();
    // A destructor cannot pass errors on; each step's failure is logged and
    // the teardown goes on, so every session is still ended.
    try {
        watchdog_.cancel();
    } catch (const boost::system::system_error& e) {
        ErrorLog().Log("Exception during session cleanup: cancel: %s", e.what());
    }

    for (;;) {
        std::unique_ptr<Clistener> listener;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (listeners_.empty()) break;
            listener = std::move(listeners_.front());
            listeners_.pop_front();
        }
        listener->SetManager(nullptr);
        try {
            listener->Close();
        } catch (const std::exception& e) {
            ErrorLog().Log("Exception during session cleanup: %s", e.what());
        }
    }

    for (;;) {
        // The shared pointer keeps the session alive through Destroy. The mutex is released first
        // because RemoveSession locks it again and it is not recursive.
        std::shared_ptr<Csession> session;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (sessions_.empty()) break;
            session = sessions_.front();
        }
        Csession::Destroy(session);
        // Destroy takes the session out of the list; a session it refused
        // must not keep the loop going.
        RemoveSession(session.get());
    }
}

void Csessionmgr::Arm() {
    try {
        watchdog_.expires_after(options_.period);
    } catch (const boost::system::system_error& e) {
        throw boost::system::system_error(e.code(), "expires_after");
    }
    // The handler gets a weak pointer, since a shared one would keep alive_ from ever expiring
    // while a wait is pending.
    std::weak_ptr<int> alive = alive_;
    watchdog_.async_wait([this, alive](const boost::system::error_code& error) {
        if (alive.expired()) return;
        OnWatchdogTimer(error);
    });
}

void Csessionmgr::OnWatchdogTimer(const boost::system::error_code& error) {
    // A cancelled wait ends the chain here, because after construction only this handler arms the
    // timer.
    if (error == boost::asio::error::operation_aborted) return;
    try {
        const std::uint32_t now = options_.tick();
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& session : sessions_) {
            auto* tcp = dynamic_cast<Csessiontcp*>(session.get());
            if (tcp == nullptr) continue;
            const std::uint32_t began = tcp->IoTick();
            // Unsigned subtraction: the tick wraps after about 49.7 days.
            if (began != 0 && static_cast<std::uint32_t>(now - began) >= options_.limitMs) tcp->Close();
        }
    } catch (const std::exception& e) {
        ErrorLog().Log("Exception during session cleanup: %s", e.what());
    }
    // This stands outside the try block so that a pass that threw is still followed by another.
    // The period runs from the end of one pass to the next.
    Arm();
}

void Csessionmgr::AddListener(std::unique_ptr<Clistener> listener) {
    if (!listener) return;
    std::lock_guard<std::mutex> guard(lock_);
    // SetManager runs with lock_ held and so must not call back into this manager.
    listener->SetManager(this);
    listeners_.push_front(std::move(listener));
}

void Csessionmgr::RemoveListener(Clistener* listener) {
    // Declared outside the locked block, so the listener is deleted after the mutex is released. A
    // pointer not in the list is ignored.
    std::unique_ptr<Clistener> removed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = std::find_if(listeners_.begin(), listeners_.end(),
                               [listener](const auto& held) { return held.get() == listener; });
        if (it == listeners_.end()) return;
        removed = std::move(*it);
        listeners_.erase(it);
    }
    removed->SetManager(nullptr);
}

void Csessionmgr::AddSession(const std::shared_ptr<Csession>& session) {
    if (!session) return;
    Csessionmgr* previous = session->Manager();
    // The other manager's lock is taken and released before ours, so two threads moving sessions
    // in opposite directions cannot deadlock. In between, the session is in neither list.
    if (previous != nullptr && previous != this) previous->RemoveSession(session.get());
    std::lock_guard<std::mutex> guard(lock_);
    // Adding a session that is already here moves it to the front instead of listing it twice.
    sessions_.remove(session);
    sessions_.push_front(session);
    session->SetManager(this);
}

void Csessionmgr::RemoveSession(Csession* session) {
    std::shared_ptr<Csession> removed; // released after the mutex
    std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [session](const auto& held) { return held.get() == session; });
    if (it == sessions_.end()) return;
    removed = std::move(*it);
    sessions_.erase(it);
    // The raw pointer is only compared until the list has confirmed it; from then on removed keeps
    // the object alive.
    session->SetManager(nullptr);
}

std::size_t Csessionmgr::SessionCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sessions_.size();
}

std::vector<std::shared_ptr<Csession>> Csessionmgr::Sessions() const {
    std::lock_guard<std::mutex> guard(lock_);
    // The copied shared pointers let the caller walk the sessions without the lock, even while
    // others are being removed.
    return {sessions_.begin(), sessions_.end()};
}

} // namespace orvs
