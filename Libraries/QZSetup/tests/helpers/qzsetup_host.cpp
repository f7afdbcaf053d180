// A host program for the tests: it loads the QZSetup library, pushes its
// arguments onto a string stack, calls an export by name and prints what is on
// the stack afterwards.
//
//   qzsetup_host [-L size] [-n] LIBRARY EXPORT [ARG...] [-- EXPORT [ARG...]]...
//
// -L sets the result size of the calls (default 1024); -n calls with no head
// pointer. The ARGs are pushed so that the first one is on top (the first one
// the export pops). After each call every cell is popped and printed: a line
// "cells N", then the text of each cell, top first, one a line. Calls after
// "--" run in the same process, one after the other, each on a fresh stack.
// Exit 0, or 2 when the library or an export cannot be found. The library is
// not unloaded.
#include "QZSetup/qzsetup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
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

void PrintAndFree(StackCell* top) {
    std::vector<std::string> texts;
    while (top != nullptr) {
        texts.emplace_back(top->text);
        StackCell* next = top->next;
        std::free(top);
        top = next;
    }
    std::printf("cells %zu\n", texts.size());
    for (const std::string& text : texts)
        std::printf("%s\n", text.c_str());
}

} // namespace

int main(int argc, char** argv) {
    int resultSize = 1024;
    bool withHead = true;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "-L") == 0 && i + 1 < argc)
            resultSize = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "-n") == 0)
            withHead = false;
        else
            break;
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: qzsetup_host [-L size] [-n] LIBRARY EXPORT [ARG...]\n");
        return 2;
    }
    void* library = dlopen(argv[i++], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    int status = 0;
    while (i < argc) {
        const char* name = argv[i++];
        std::vector<std::string> args;
        for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
            args.emplace_back(argv[i]);
        ++i; // past "--"
        auto function = reinterpret_cast<QZSetupExport>(dlsym(library, name));
        if (function == nullptr) {
            std::fprintf(stderr, "no export %s\n", name);
            status = 2;
            break;
        }
        StackCell* top = nullptr;
        for (auto arg = args.rbegin(); arg != args.rend(); ++arg)
            Push(&top, *arg);
        function(nullptr, resultSize, nullptr, withHead ? &top : nullptr);
        PrintAndFree(top);
        std::fflush(stdout);
    }
    // The library stays loaded until the process ends, as hosts keep the
    // libraries they call: the record-file library's process-wide registries
    // (page cache, open files) are made once and never freed, so an unload
    // would leave them behind.
    (void)library;
    return status;
}
