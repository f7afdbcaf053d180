// An update killed part way: a child process runs a fixed list of inserts,
// updates and deletes (that split and merge index pages and use the
// slot-directory pages of variable parts) and ends itself at the Nth write of
// its updates, for every N. After each death the file is opened again: it must
// pass the file checker and hold exactly the changes the child saw succeed.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/header_page.h"
#include "orv/page/page_cache.h"
#include "orv/page/settings.h"

#include "support/definition_builder.h"
#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kFixed = 40;
constexpr int kDied = 3;   // exit code of a child that ended itself at its Nth write
constexpr int kFailed = 4; // exit code of a child whose operation failed

// A record: key 0 is "K" and 8 digits (bytes 1-9), key 1 one byte of few
// values (byte 10, duplicates, modifiable); the variable part's length
// varies with the version, so updates move remainders between segments.
Bytes Record(std::uint32_t key, std::uint32_t version) {
    const std::size_t length = kFixed + (key * 37 + version * 53) % 180;
    Bytes r(length);
    char text[16];
    std::snprintf(text, sizeof text, "K%08u", static_cast<unsigned>(key));
    std::copy(text, text + 9, r.begin());
    r[9] = static_cast<std::uint8_t>('a' + (key + version) % 4);
    for (std::size_t i = 10; i < length; ++i)
        r[i] = static_cast<std::uint8_t>(key * 7 + version * 13 + i);
    return r;
}

struct Op {
    enum Kind { Insert, Update, Delete } kind;
    std::uint32_t key;
    std::uint32_t version;
};

using Model = std::map<std::uint32_t, Bytes>;

void Apply(Model& model, const Op& op) {
    if (op.kind == Op::Delete)
        model.erase(op.key);
    else
        model[op.key] = Record(op.key, op.version);
}

// The file before the script: even keys 0..158.
Model BaseModel() {
    Model m;
    for (std::uint32_t k = 0; k < 160; k += 2)
        m[k] = Record(k, 0);
    return m;
}

// Inserts between the lowest keys split leaves; updates change key 1 and the
// length of the variable part; deletes of a run of keys empty leaves, which
// merge and go to the free-page chain; the last inserts take pages and slots
// back from the free chains.
std::vector<Op> Script() {
    std::vector<Op> ops;
    for (std::uint32_t k = 1; k <= 23; k += 2)
        ops.push_back({Op::Insert, k, 1});
    for (std::uint32_t k = 40; k <= 54; k += 2)
        ops.push_back({Op::Update, k, 2});
    for (std::uint32_t k = 100; k <= 126; k += 2)
        ops.push_back({Op::Delete, k, 0});
    for (std::uint32_t k = 201; k <= 205; k += 2)
        ops.push_back({Op::Insert, k, 3});
    return ops;
}

Status RunOp(Cxfile* f, Cfilehandle* h, const Op& op) {
    Bytes r = Record(op.key, op.version);
    if (op.kind == Op::Insert)
        return f->Insert(h, r.data(), static_cast<std::uint16_t>(r.size()), 0, false);
    Bytes buf(1024);
    std::copy(r.begin(), r.begin() + 9, buf.begin());
    std::uint16_t length = 0;
    if (Status s = f->ReadByKey(h, 0, buf.data(), static_cast<std::uint16_t>(buf.size()), &length,
                                true, 0, 1);
        s != status::Ok)
        return s;
    if (op.kind == Op::Delete)
        return f->Delete(h, h->position.current, false);
    return f->Update(h, r.data(), static_cast<std::uint16_t>(r.size()), 0, false);
}

struct Variant {
    const char* name;
    int openMode; // process open mode: 3 private, 1 shared for writing
    int crcMode;
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << v.name;
}

// How a child ended.
struct Outcome {
    int code = -1;          // 0 done, kDied, kFailed; -1 not a normal end
    bool acknowledged = false; // the operation returned success
    bool committed = false;    // it died after the operation's journal was retired
};

class UpdateCrashTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        SetCrcModeSetting(GetParam().crcMode);
        SetFlushModeSetting(0);
        path_ = dir_.file("crash.orv");
        const FileDefinition def = orvtest::Definition(
            kFixed, 512, format::kFileVariable,
            {{{1, 9, 0}}, {{10, 1, static_cast<std::uint16_t>(kSegDuplicates | kSegModifiable)}}});
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, nullptr), status::Ok);
        SetProcessOpenMode(GetParam().openMode);
        Cfilehandle h;
        Cxfile* f = nullptr;
        ASSERT_EQ(Cxfile::OpenLocal(&h, path_, 3, nullptr, nullptr, &f), status::Ok);
        for (const auto& [key, record] : BaseModel())
            ASSERT_EQ(f->Insert(&h, record.data(), static_cast<std::uint16_t>(record.size()), 0,
                                false),
                      status::Ok);
        f->Release(&h);
    }
    void TearDown() override {
        ReleasePageCache();
        ResetLibrarySettings();
    }

    // Runs one operation in a child process that ends itself (_exit) just
    // before its `dieAt`th write.
    Outcome RunChild(const Op& op, int dieAt) {
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            Cfilehandle h;
            Cxfile* f = nullptr;
            if (Cxfile::OpenLocal(&h, path_, 3, nullptr, nullptr, &f) != status::Ok)
                _exit(kFailed);
            int writes = 0;
            bool retired = false;
            f->SetWriteFailureHook([&](WriteStep step, std::uint32_t) {
                if (++writes == dieAt) {
                    const char how = retired ? 'C' : 'D';
                    _exit(write(fds[1], &how, 1) == 1 ? kDied : kFailed);
                }
                retired = retired || step == WriteStep::Retire;
                return false;
            });
            if (RunOp(f, &h, op) != status::Ok)
                _exit(kFailed);
            const char ack = 'A';
            _exit(write(fds[1], &ack, 1) == 1 ? 0 : kFailed);
        }
        close(fds[1]);
        Outcome o;
        char how = 0;
        const bool told = read(fds[0], &how, 1) == 1;
        close(fds[0]);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || !told)
            return o;
        o.code = WEXITSTATUS(status);
        o.acknowledged = how == 'A';
        o.committed = how == 'C';
        return o;
    }

    // Opens the file (which undoes any unfinished update), checks it and
    // compares every record with the model.
    void Verify(const Model& model) {
        Cfilehandle h;
        Cxfile* f = nullptr;
        ASSERT_EQ(Cxfile::OpenLocal(&h, path_, 3, nullptr, nullptr, &f), status::Ok);
        const orvtest::CheckResult check = orvtest::CheckRecordFile(f);
        EXPECT_EQ(check.problems, "");
        EXPECT_EQ(check.records, model.size());
        Model found;
        Bytes buf(1024);
        std::uint16_t length = 0;
        Status s = f->ReadByKey(&h, 0, buf.data(), static_cast<std::uint16_t>(buf.size()), &length,
                                false, 0, 12);
        while (s == status::Ok) {
            const std::string key(buf.begin() + 1, buf.begin() + 9);
            found[static_cast<std::uint32_t>(std::stoul(key))] =
                Bytes(buf.begin(), buf.begin() + length);
            s = f->ReadByKey(&h, 0, buf.data(), static_cast<std::uint16_t>(buf.size()), &length,
                             false, 0, 4);
        }
        EXPECT_EQ(s, 9);
        EXPECT_TRUE(found == model) << "the records differ from the changes made";
        rollbacks_ += f->Counters().rollbacks;
        f->Release(&h);
        // The journal goes with the file once nothing is left to undo.
        EXPECT_FALSE(std::filesystem::exists(CRollbackJournal::PathFor(path_)));
    }

    orvtest::TempDir dir_;
    std::string path_;
    std::uint64_t rollbacks_ = 0;
};

// The operations that change the shape of the file (a split or a new page
// makes it grow; a merge frees an index page; a freed page is taken back) and
// the first of each kind: found by running the script once on a copy.
// `grows` counts those that made the file grow, `frees` those that put a
// page on the free-page chain.
std::vector<bool> OperationsToCut(const std::string& path, const std::vector<Op>& ops, int* grows,
                                  int* frees) {
    const std::string copy = path + ".dry";
    std::filesystem::copy_file(path, copy);
    std::vector<bool> cut(ops.size(), false);
    Cfilehandle h;
    Cxfile* f = nullptr;
    if (Cxfile::OpenLocal(&h, copy, 3, nullptr, nullptr, &f) != status::Ok)
        return cut;
    auto shape = [&] {
        std::string bytes = orvtest::ReadWholeFile(copy);
        format::HeaderPage header(reinterpret_cast<std::uint8_t*>(bytes.data()));
        return std::make_pair(header.PageCount(), header.FreePageHead());
    };
    bool seen[3] = {false, false, false};
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto before = shape();
        if (RunOp(f, &h, ops[i]) != status::Ok)
            break;
        const auto after = shape();
        cut[i] = after != before || !seen[ops[i].kind];
        *grows += after.first > before.first;
        *frees += after.second != before.second && after.second != format::kNoPage &&
                  ops[i].kind == Op::Delete;
        seen[ops[i].kind] = true;
    }
    f->Release(&h);
    std::filesystem::remove(copy);
    return cut;
}

// Each chosen operation runs in a child that dies before its first write,
// then before its second, and so on until it runs to the end; after every
// death the file is opened and checked. A change is there exactly when it was
// done: acknowledged, or (for shared files) cut after its journal was retired
// while the update mark was still to be cleared. The other operations run in
// this process.
TEST_P(UpdateCrashTest, EveryWriteOfTheUpdatesIsACrashTheFileSurvives) {
    const std::vector<Op> ops = Script();
    int grows = 0, frees = 0;
    const std::vector<bool> cut = OperationsToCut(path_, ops, &grows, &frees);
    Model model = BaseModel();
    int deaths = 0;
    for (std::size_t next = 0, dieAt = 1; next < ops.size();) {
        SCOPED_TRACE("operation " + std::to_string(next) + ", dying at write " +
                     std::to_string(dieAt));
        if (!cut[next]) {
            Cfilehandle h;
            Cxfile* f = nullptr;
            ASSERT_EQ(Cxfile::OpenLocal(&h, path_, 3, nullptr, nullptr, &f), status::Ok);
            ASSERT_EQ(RunOp(f, &h, ops[next]), status::Ok);
            f->Release(&h);
            Apply(model, ops[next++]);
            continue;
        }
        const Outcome o = RunChild(ops[next], static_cast<int>(dieAt));
        ASSERT_TRUE(o.code == kDied || (o.code == 0 && o.acknowledged)) << o.code;
        if (o.code == kDied)
            ++deaths;
        if (o.acknowledged || o.committed) {
            Apply(model, ops[next]);
            ++next;
            dieAt = 1;
        } else {
            ++dieAt;
        }
        ASSERT_NO_FATAL_FAILURE(Verify(model));
        if (HasFailure())
            return;
    }
    // Among the operations cut: splits and new pages, and merges that freed pages.
    EXPECT_GE(grows, 2);
    EXPECT_GE(frees, 1);
    // Several writes per operation cut, and the deaths left work to undo.
    const auto chosen = static_cast<int>(std::count(cut.begin(), cut.end(), true));
    EXPECT_GE(chosen, 6);
    EXPECT_GT(deaths, 4 * chosen);
    EXPECT_GT(rollbacks_, static_cast<std::uint64_t>(chosen));
}

INSTANTIATE_TEST_SUITE_P(Files, UpdateCrashTest,
                         ::testing::Values(Variant{"Private", 3, 0},
                                           Variant{"SharedWithCrcs", 1, 2}),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
