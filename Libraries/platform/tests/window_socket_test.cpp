/*
 * Exchanges data over a socket file in a temporary folder, with Serve mostly in a second thread
 * and the client in the test's own. The callback's return value decides whether Serve goes on.
 * Serve itself returns true when woken, and false when the callback ended it or nothing was
 * listening. Tests that start a thread join it before they read the flag it writes.
 */
#include "platform/window_socket.h"

#include "support/temp_folder.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using platform::WindowSocket;

TEST(WindowSocket, RoundTripReachesTheServeCallbackUntilWoken) {
    TempFolder dir;
    const std::string path = dir.path() + "/s.sock";
    EXPECT_EQ(WindowSocket::Connect(path), -1);

    WindowSocket socket;
    // Listening starts before the thread does, so the client can connect even if Serve has not run
    // yet; the connection waits in the queue.
    ASSERT_EQ(socket.Listen(path), 0u);
    EXPECT_TRUE(socket.Listening());
    bool woken = false;
    std::thread loop([&] {
        woken = socket.Serve([](int client) {
            std::uint32_t request[2];
            if (WindowSocket::ReadAll(client, request, sizeof request)) {
                const std::uint64_t sum = std::uint64_t{request[0]} + request[1];
                ::send(client, &sum, sizeof sum, MSG_NOSIGNAL);
            }
            // True keeps Serve running after this client, so Wake is what ends it.
            return true;
        });
    });
    const std::uint32_t request[2] = {40, 2};
    std::uint64_t answer = 0;
    const int fd = WindowSocket::Connect(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WindowSocket::Exchange(fd, request, sizeof request, &answer, sizeof answer, 5));
    EXPECT_EQ(answer, 42u);

    // The answer has been read by now, so the wake cannot cut the exchange short.
    socket.Wake();
    loop.join();
    EXPECT_TRUE(woken);
    // Still listening until closed; closing removes the socket file.
    EXPECT_TRUE(socket.Listening());
    socket.Close();
    EXPECT_FALSE(socket.Listening());
    struct stat st;
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(WindowSocket::Connect(path), -1);
}

TEST(WindowSocket, ServeEndsWhenTheCallbackSaysSoAndAShortAnswerFails) {
    TempFolder dir;
    const std::string path = dir.path() + "/s.sock";
    WindowSocket socket;
    ASSERT_EQ(socket.Listen(path), 0u);
    // Starts as true so that the false expected below must come from Serve.
    bool woken = true;
    std::thread loop([&] {
        woken = socket.Serve([](int client) {
            char byte = 0;
            WindowSocket::ReadAll(client, &byte, 1);
            return false; // closes the client without an answer
        });
    });
    const char request = 'x';
    std::uint64_t answer = 0;
    const int fd = WindowSocket::Connect(path);
    ASSERT_GE(fd, 0);
    // The client is closed without a byte sent, so the eight-byte answer cannot be filled and
    // Exchange must report failure.
    EXPECT_FALSE(WindowSocket::Exchange(fd, &request, 1, &answer, sizeof answer, 5));
    loop.join();
    EXPECT_FALSE(woken);
}

TEST(WindowSocket, WakeBeforeServeIsNotLost) {
    TempFolder dir;
    WindowSocket socket;
    ASSERT_EQ(socket.Listen(dir.path() + "/s.sock"), 0u);
    socket.Wake();
    // Serve runs on the test's own thread here; a forgotten wake would block it for good.
    EXPECT_TRUE(socket.Serve([](int) { return true; }));
}

TEST(WindowSocket, ListenReplacesALeftFileAndRefusesAnOverlongPath) {
    TempFolder dir;
    const std::string path = dir.path() + "/s.sock";
    // The temporary stream closes at the end of the statement, leaving an ordinary file. Binding a
    // Unix socket to a path that exists fails, so Listen has to clear it first.
    std::ofstream(path) << "left behind";
    WindowSocket socket;
    ASSERT_EQ(socket.Listen(path), 0u);
    const int fd = WindowSocket::Connect(path);
    EXPECT_GE(fd, 0);
    ::close(fd);

    // The 120 letters alone exceed the 108 bytes of a Unix socket address, whatever the folder is
    // called.
    const std::string long_path = dir.path() + "/" + std::string(120, 'a');
    EXPECT_FALSE(WindowSocket::FitsAddress(long_path));
    EXPECT_TRUE(WindowSocket::FitsAddress(path));
    WindowSocket other;
    EXPECT_EQ(other.Listen(long_path), platform::winerr::InvalidName);
    EXPECT_FALSE(other.Listening());
    EXPECT_EQ(WindowSocket::Connect(long_path), -1);
}

TEST(WindowSocket, ServeWithoutListeningReturnsAtOnce) {
    WindowSocket socket;
    EXPECT_FALSE(socket.Serve([](int) { return true; }));
}

} // namespace
