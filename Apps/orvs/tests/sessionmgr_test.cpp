// The session manager's lists: a session is in one manager's list at a time,
// and the teardown ends every session and listener it still holds.

#include "listener.h"
#include "sessionmgr.h"
#include "sessiontcp.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>

namespace {

TEST(Csessionmgr, SessionMovesToTheManagerThatAddsIt) {
    boost::asio::io_context io;
    orvs::Csessionmgr first(io), second(io);
    auto older = std::make_shared<orvs::Csessiontcp>();
    auto newer = std::make_shared<orvs::Csessiontcp>();
    first.AddSession(older);
    first.AddSession(newer);
    // The list runs from the newest session to the oldest, the reverse of the order of adding.
    EXPECT_EQ(first.Sessions(), (std::vector<std::shared_ptr<orvs::Csession>>{newer, older}));

    // No RemoveSession comes first: adding older to second has to take it out of first by itself,
    // which leaves one session in each list.
    second.AddSession(older);
    EXPECT_EQ(first.SessionCount(), 1u);
    EXPECT_EQ(second.SessionCount(), 1u);
    EXPECT_EQ(older->Manager(), &second);

    second.RemoveSession(older.get());
    EXPECT_EQ(older->Manager(), nullptr);
    EXPECT_EQ(second.SessionCount(), 0u);
    second.RemoveSession(older.get()); // not in the list: nothing
    EXPECT_EQ(first.SessionCount(), 1u);
}

TEST(Csessionmgr, TeardownDestroysEverySessionAndClosesListeners) {
    boost::asio::io_context io;
    auto manager = std::make_unique<orvs::Csessionmgr>(io);
    auto listener = std::make_unique<orvs::Clistenertcp>(io, 0);
    // The move below empties the unique pointer, so this plain one is kept to ask for the manager.
    // It is used only while the manager still exists.
    orvs::Clistener* raw = listener.get();
    manager->AddListener(std::move(listener));
    EXPECT_EQ(raw->Manager(), manager.get());
    auto a = std::make_shared<orvs::Csessiontcp>();
    auto b = std::make_shared<orvs::Csessiontcp>();
    manager->AddSession(a);
    manager->AddSession(b);
    // The test's own shared pointers keep both sessions alive past their manager, so their state
    // can still be read afterwards.
    manager.reset();
    EXPECT_TRUE(a->Destroyed());
    EXPECT_TRUE(b->Destroyed());
    EXPECT_EQ(a->Manager(), nullptr);
}

} // namespace
