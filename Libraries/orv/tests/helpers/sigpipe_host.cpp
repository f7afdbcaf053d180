// A host program with the default SIGPIPE action: it greets the server on the
// port given, gives the server time to close the connection, then sends two
// requests of 60000 bytes (30 pieces each) and prints each status. A write
// that raised SIGPIPE would end the program instead.
#include "orv/client/client.h"
#include "orv/client/clientmgr.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <chrono>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::signal(SIGPIPE, SIG_DFL);
    orv::Cclientmgr manager;
    std::shared_ptr<orv::Cclient> c;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    std::printf("hello %u\n", manager.GetClient(orv::Ctcpname("127.0.0.1", port), &c));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 2; ++i) {
        orv::Ccombuffer& r = c->Request();
        r.Clear();
        r.WriteU16(3);
        for (int k = 2; k < 60000; ++k)
            r.WriteU8(static_cast<std::uint8_t>(k));
        std::printf("request %u\n", c->Transact(0));
    }
    std::fflush(stdout);
    return 0;
}
