// A second process for the OS-file tests: it holds files and locks while the
// test process works on the same file. It reads one command per line on its
// standard input and answers each with exactly one line on its standard output:
// the error class of the operation (0 for success), then details, or "?" and
// a reason for a command it does not understand. Numbers may be decimal or 0x hex.
//
//   open <mode> <path>          Cosfile::Open with the open mode
//   create <mode> <path>        Cosfile::Create with the open mode
//   close                       Cosfile::Close
//   read <offset> <count>       -> "<class> <hex of the bytes>"
//   write <offset> <text>       writes the text's bytes
//   size                        -> "<class> <size>"
//   lock <offset> <length>      blocking range lock
//   trylock <offset> <length>   range lock that fails at once
//   unlockrange <offset> <length>
//   queue                       EnterQueue -> "<class> slot=<n>"
//   leave                       LeaveQueue
//   shared                      LockShared -> "<class> byte=<n>"
//   writer                      LockExclusive (queue, then the writer range)
//   unlock                      Unlock
//   error                       -> "0 <error text of the last failure>"
//   pauses <on|off>             off: retry pauses return at once (fast failing retries)
//   quit                        -> "0 bye", then the program ends
//
// Record-file commands (the reply's first number is an ORV status):
//   openmode <n>                the process open mode for files opened from now on
//   crcmode <n>                 the process CRC mode
//   xopen <path>                opens the record file for the helper's one handle
//   xclose                      releases it
//   xread <page> <offset> <count>   one page in a read bracket -> "<status> <hex>"
//   xwrite <page> <offset> <text>   writes the text into a page in an update bracket
//   xlock <address>             locks a record for the handle (no waiting)
//   xunlock <address>           releases it
//   xcounters                   -> "0 reads=<n> stamps=<n> writes=<n> rollbacks=<n>"
//   xdiebefore <step> [<page>]  the helper ends at once (exit code 3, no reply) just
//                               before its next write of that kind: mark, journal,
//                               page, sync, retire or restore (of that page number)
//   xinsert <hex>               inserts the record (position on key 0) -> "<status> <address>"
//   xreadkey <mode> <hex>       reads by key 0, the key taken from the record
//                               -> "<status> <address> <hex of the record>"
//   xupdate <hex>               rewrites the handle's current record -> "<status>"
//   xdelete <address>           -> "<status>"
//   xcount                      -> "<status> <record count>"
//
// New commands join the table in main(); each gets the rest of its line split
// into words and returns its reply line.
#include "orv/file/xfile.h"
#include "orv/os/cosfile.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include <csignal>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Args {
    std::vector<std::string> words; // the words after the command
    std::string rest;               // everything after the command (for paths)

    std::uint64_t Number(std::size_t i) const { return std::stoull(words.at(i), nullptr, 0); }
    std::string RestAfter(std::size_t skip) const {
        std::istringstream in(rest);
        std::string word;
        for (std::size_t i = 0; i < skip; ++i) in >> word;
        std::string tail;
        std::getline(in >> std::ws, tail);
        return tail;
    }
};

using Handler = std::function<std::string(const Args&)>;

std::string Reply(unsigned c, const std::string& detail = {}) {
    return detail.empty() ? std::to_string(c) : std::to_string(c) + " " + detail;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::vector<unsigned char> Unhex(const std::string& text) {
    if (text.size() % 2) throw std::runtime_error("odd hex");
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

} // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    orv::Cosfile file;
    bool done = false;
    orv::Cxfile* xfile = nullptr;
    orv::Cfilehandle handleObject;
    auto* handle = &handleObject;
    auto needFile = [&] {
        if (!xfile) throw std::runtime_error("no record file open");
    };

    std::map<std::string, Handler> commands = {
        {"open", [&](const Args& a) {
             file.SetName(a.RestAfter(1));
             return Reply(file.Open(static_cast<int>(a.Number(0))));
         }},
        {"create", [&](const Args& a) {
             file.SetName(a.RestAfter(1));
             return Reply(file.Create(static_cast<int>(a.Number(0))));
         }},
        {"close", [&](const Args&) {
             file.Close();
             return Reply(0);
         }},
        {"read", [&](const Args& a) {
             std::vector<unsigned char> buf(a.Number(1));
             unsigned c = file.Read(buf.data(), buf.size(), a.Number(0));
             return Reply(c, c == 0 ? Hex(buf) : std::string());
         }},
        {"write", [&](const Args& a) {
             std::string text = a.RestAfter(1);
             return Reply(file.Write(text.data(), text.size(), a.Number(0)));
         }},
        {"size", [&](const Args&) {
             std::uint64_t size = 0;
             unsigned c = file.GetSize(size);
             return Reply(c, std::to_string(size));
         }},
        {"lock", [&](const Args& a) { return Reply(file.LockRange(a.Number(0), a.Number(1))); }},
        {"trylock", [&](const Args& a) { return Reply(file.TryLockRange(a.Number(0), a.Number(1))); }},
        {"unlockrange", [&](const Args& a) { return Reply(file.UnlockRange(a.Number(0), a.Number(1))); }},
        {"queue", [&](const Args&) {
             unsigned c = file.EnterQueue();
             return Reply(c, "slot=" + std::to_string(file.QueueSlot()));
         }},
        {"leave", [&](const Args&) {
             file.LeaveQueue();
             return Reply(0);
         }},
        {"shared", [&](const Args&) {
             unsigned c = file.LockShared();
             return Reply(c, "byte=" + std::to_string(file.ReaderByte()));
         }},
        {"writer", [&](const Args&) { return Reply(file.LockExclusive()); }},
        {"unlock", [&](const Args&) { return Reply(file.Unlock()); }},
        {"error", [&](const Args&) { return Reply(0, file.GetErrorText()); }},
        {"pauses", [&](const Args& a) {
             if (a.words.at(0) == "off")
                 platform::set_sleep_function([](std::uint32_t) {});
             else
                 platform::set_sleep_function(nullptr);
             return Reply(0);
         }},
        {"openmode", [&](const Args& a) {
             orv::SetProcessOpenMode(static_cast<int>(a.Number(0)));
             return Reply(0);
         }},
        {"crcmode", [&](const Args& a) {
             orv::SetCrcModeSetting(static_cast<int>(a.Number(0)));
             return Reply(0);
         }},
        {"xopen", [&](const Args& a) {
             if (xfile) throw std::runtime_error("a record file is open");
             std::string text;
             unsigned s = orv::Cxfile::OpenLocal(handle, a.rest, orv::kDefaultHandleOpenMode, &text,
                                                 nullptr, &xfile);
             return Reply(s, text);
         }},
        {"xclose", [&](const Args&) {
             needFile();
             xfile->Release(handle);
             xfile = nullptr;
             return Reply(0);
         }},
        {"xread", [&](const Args& a) {
             needFile();
             std::lock_guard<orv::Crwlock> guard(xfile->FileLock());
             unsigned s = xfile->BeginRead();
             if (s != 0) return Reply(s);
             orv::CPageBuffer* b = nullptr;
             s = xfile->GetPage(static_cast<std::uint32_t>(a.Number(0)), &b);
             std::vector<unsigned char> bytes;
             if (s == 0) {
                 const std::size_t at = a.Number(1), count = a.Number(2);
                 if (at + count > xfile->PageSize()) throw std::runtime_error("beyond the page");
                 bytes.assign(b->Data() + at, b->Data() + at + count);
             }
             unsigned e = xfile->EndRead();
             return Reply(s != 0 ? s : e, Hex(bytes));
         }},
        {"xwrite", [&](const Args& a) {
             needFile();
             const std::string text = a.RestAfter(2);
             const std::size_t at = a.Number(1);
             if (at + text.size() > xfile->PageSize()) throw std::runtime_error("beyond the page");
             std::lock_guard<orv::Crwlock> guard(xfile->FileLock());
             unsigned s = xfile->BeginUpdate();
             if (s != 0) return Reply(s);
             orv::CPageBuffer* b = nullptr;
             s = xfile->GetPage(static_cast<std::uint32_t>(a.Number(0)), &b);
             if (s != 0) {
                 xfile->AbortUpdate();
                 return Reply(s);
             }
             std::copy(text.begin(), text.end(), b->Data() + at);
             orv::CPageFile::MarkDirty(b);
             return Reply(xfile->EndUpdate(true));
         }},
        {"xlock", [&](const Args& a) {
             needFile();
             std::lock_guard<orv::Crwlock> guard(xfile->FileLock());
             return Reply(xfile->LockRecord(handle, static_cast<std::uint32_t>(a.Number(0))));
         }},
        {"xunlock", [&](const Args& a) {
             needFile();
             return Reply(xfile->Unlock(handle, static_cast<std::uint32_t>(a.Number(0))));
         }},
        {"xcounters", [&](const Args&) {
             needFile();
             const orv::PageFileCounters& c = xfile->Counters();
             return Reply(0, "reads=" + std::to_string(c.pageReads) + " stamps=" +
                                 std::to_string(c.stampReads) + " writes=" +
                                 std::to_string(c.pageWrites) + " rollbacks=" +
                                 std::to_string(c.rollbacks));
         }},
        {"xdiebefore", [&](const Args& a) {
             needFile();
             static const std::map<std::string, orv::WriteStep> steps = {
                 {"mark", orv::WriteStep::Mark},   {"journal", orv::WriteStep::Journal},
                 {"page", orv::WriteStep::Page},   {"sync", orv::WriteStep::Sync},
                 {"retire", orv::WriteStep::Retire}, {"restore", orv::WriteStep::Restore}};
             const orv::WriteStep step = steps.at(a.words.at(0));
             const bool anyPage = a.words.size() < 2;
             const std::uint32_t page = anyPage ? 0 : static_cast<std::uint32_t>(a.Number(1));
             xfile->SetWriteFailureHook([=](orv::WriteStep s, std::uint32_t p) {
                 if (s == step && (anyPage || p == page))
                     _exit(3);
                 return false;
             });
             return Reply(0);
         }},
        {"xinsert", [&](const Args& a) {
             needFile();
             const std::vector<unsigned char> r = Unhex(a.words.at(0));
             unsigned s = xfile->Insert(handle, r.data(), static_cast<std::uint16_t>(r.size()), 0,
                                        true);
             return Reply(s, std::to_string(handle->position.current));
         }},
        {"xreadkey", [&](const Args& a) {
             needFile();
             std::vector<unsigned char> r = Unhex(a.words.at(1));
             r.resize(8192);
             std::uint16_t length = 0;
             unsigned s = xfile->ReadByKey(handle, 0, r.data(), static_cast<std::uint16_t>(r.size()),
                                           &length, true, 0, static_cast<int>(a.Number(0)));
             r.resize(s == 0 ? length : 0);
             return Reply(s, std::to_string(handle->position.current) + " " + Hex(r));
         }},
        {"xupdate", [&](const Args& a) {
             needFile();
             const std::vector<unsigned char> r = Unhex(a.words.at(0));
             return Reply(xfile->Update(handle, r.data(), static_cast<std::uint16_t>(r.size()), 0,
                                        true));
         }},
        {"xdelete", [&](const Args& a) {
             needFile();
             return Reply(xfile->Delete(handle, static_cast<std::uint32_t>(a.Number(0)), true));
         }},
        {"xcount", [&](const Args&) {
             needFile();
             std::uint32_t n = 0;
             unsigned s = xfile->RecordCount(handle, &n);
             return Reply(s, std::to_string(n));
         }},
        {"quit", [&](const Args&) {
             done = true;
             return Reply(0, "bye");
         }},
    };

    std::string line;
    while (!done && std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        if (name.empty()) continue;
        Args args;
        std::getline(in >> std::ws, args.rest);
        std::istringstream words(args.rest);
        for (std::string w; words >> w;) args.words.push_back(w);

        std::string reply;
        auto it = commands.find(name);
        if (it == commands.end()) {
            reply = "? unknown command " + name;
        } else {
            try {
                reply = it->second(args);
            } catch (const std::exception& e) {
                reply = std::string("? bad arguments: ") + e.what();
            }
        }
        std::cout << reply << std::endl;
    }
    if (xfile) xfile->Release(handle);
    return 0;
}
