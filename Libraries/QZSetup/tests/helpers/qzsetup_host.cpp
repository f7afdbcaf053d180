// A host program for the tests: it loads the QZSetup library, pushes its
// arguments onto a string stack, calls an export by name and prints what is on
// the stack afterwards.
//
//   qzsetup_host [-L size] [-n] [-t threads] [-r rounds] LIBRARY EXPORT [ARG...]
//                [-- EXPORT [ARG...]]...
//
// -L sets the result size of the calls (default 1024); -n calls with no head
// pointer. The ARGs are pushed so that the first one is on top (the first one
// the export pops). After each call every cell is popped and printed: a line
// "cells N", then the text of each cell, top first, one a line. Calls after
// "--" run in the same process, one after the other, each on a fresh stack.
//
// -t runs the whole list of calls on that many threads at once (released
// together), each thread -r times over (default 1); what is printed is the
// first thread's first round, and the host exits 3 when any round of any
// thread saw other stacks.
//
// Exit 0, 2 when the library or an export cannot be found, 3 when threads
// disagree. The library is not unloaded.
#include "QZSetup/qzsetup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

void Push(StackCell** head, const std::string& text) {
    auto* cell = static_cast<StackCell*>(std::calloc(1, STACK_CELL_SIZE(text.size() + 1)));
    if (cell == nullptr) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(2);
    }
    std::memcpy(cell->text, text.data(), text.size());
    cell->next = *head;
    *head = cell;
}

// "cells N" and the texts, top first; every cell is freed.
std::string Drain(StackCell* top) {
    std::vector<std::string> texts;
    while (top != nullptr) {
        texts.emplace_back(top->text);
        StackCell* next = top->next;
        std::free(top);
        top = next;
    }
    std::string out = "cells " + std::to_string(texts.size()) + "\n";
    for (const std::string& text : texts)
        out += text + "\n";
    return out;
}

struct Call {
    QZSetupExport function;
    std::vector<std::string> args;
};

// Runs every call on a fresh stack; answers what the host prints for them.
std::string RunCalls(const std::vector<Call>& calls, int resultSize, bool withHead) {
    std::string out;
    for (const Call& call : calls) {
        StackCell* top = nullptr;
        for (auto arg = call.args.rbegin(); arg != call.args.rend(); ++arg)
            Push(&top, *arg);
        call.function(nullptr, resultSize, nullptr, withHead ? &top : nullptr);
        out += Drain(top);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    int resultSize = 1024;
    bool withHead = true;
    int threads = 0;
    int rounds = 1;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "-L") == 0 && i + 1 < argc)
            resultSize = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "-n") == 0)
            withHead = false;
        else if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            break;
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: qzsetup_host [-L size] [-n] [-t threads] [-r rounds] LIBRARY EXPORT [ARG...]\n");
        return 2;
    }
    void* library = dlopen(argv[i++], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    std::vector<Call> calls;
    while (i < argc) {
        const char* name = argv[i++];
        Call call{reinterpret_cast<QZSetupExport>(dlsym(library, name)), {}};
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
            call.args.emplace_back(argv[i]);
        ++i; // past "--"
        if (call.function == nullptr) {
            std::fprintf(stderr, "no export %s\n", name);
            return 2;
        }
        calls.push_back(std::move(call));
    }
    int status = 0;
    if (threads <= 0) {
        std::fputs(RunCalls(calls, resultSize, withHead).c_str(), stdout);
    } else {
        std::vector<std::vector<std::string>> seen(static_cast<std::size_t>(threads));
        std::latch start(threads);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int r = 0; r < rounds; ++r)
                    seen[static_cast<std::size_t>(t)].push_back(
                        RunCalls(calls, resultSize, withHead));
            });
        for (std::thread& worker : workers)
            worker.join();
        const std::string& first = seen[0].at(0);
        for (const auto& thread : seen)
            for (const std::string& round : thread)
                if (round != first) {
                    std::fprintf(stderr, "threads disagree:\n%s---\n%s", first.c_str(),
                                 round.c_str());
                    status = 3;
                }
        std::fputs(first.c_str(), stdout);
    }
    std::fflush(stdout);
    // The library stays loaded until the process ends, as hosts keep the
    // libraries they call: the record-file library's process-wide registries
    // (page cache, open files) are made once and never freed, so an unload
    // would leave them behind.
    (void)library;
    return status;
}
