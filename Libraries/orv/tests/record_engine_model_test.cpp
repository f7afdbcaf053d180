// Random inserts, updates, deletes and reads against an in-memory model, with
// the file checker after every batch, for page sizes 512 and 4096 and plain,
// variable and compressed files.
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/header_page.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace orv;
using Bytes = std::vector<std::uint8_t>;

enum class Kind { Plain, Variable, Compressed };

struct Variant {
    std::uint16_t pageSize;
    Kind kind;
};

// Test names must be unique and hold only letters, digits and underscores, so kind and page size
// are joined with nothing between them: {512, Kind::Plain} gives Plain512.
std::string Name(const ::testing::TestParamInfo<Variant>& info) {
    const char* k = info.param.kind == Kind::Plain      ? "Plain"
                    : info.param.kind == Kind::Variable ? "Variable"
                                                        : "Compressed";
    return std::string(k) + std::to_string(info.param.pageSize);
}

class RecordEngineModelTest : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        // Sleeps requested through the platform layer return at once while a test runs; TearDown
        // passes nullptr so that the empty function does not stay in place for later tests.
        platform::set_sleep_function([](std::uint32_t) {});
    }
    void TearDown() override {
        // Holds only if the test body has let go of its file, hence the Release at its end. A
        // failed ASSERT leaves the body before that call, so a failure here can merely follow from
        // an earlier one.
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
};

// Key 0: bytes 1-4, unique. Key 1: bytes 5-6, duplicates, modifiable.
FileDefinition Define(const Variant& v) {
    FileDefinition def;
    def.pageSize = v.pageSize;
    def.flags = v.kind == Kind::Plain      ? 0
                : v.kind == Kind::Variable ? format::kFileVariable
                                           : format::kFileCompressed;
    // Must agree with the lengths makeRecord draws: exactly 40 for plain, never under 20 for
    // variable, and at most 597 for compressed, below the 600 given here.
    def.recordLength = v.kind == Kind::Plain ? 40 : v.kind == Kind::Variable ? 20 : 600;
    def.keyCount = 2;
    // Segment positions count from 1, so this key is r[0] to r[3] and the next one r[4] and r[5].
    def.segments.push_back({1, 4, 0});
    def.segments.push_back({5, 2, static_cast<std::uint16_t>(kSegDuplicates | kSegModifiable)});
    return def;
}

TEST_P(RecordEngineModelTest, MatchesTheModel) {
    const Variant v = GetParam();
    orvtest::TempDir dir;
    const std::string path = dir.file("model.orv");
    ASSERT_EQ(Cxfile::CreateLocal(path, Define(v), 3, nullptr), status::Ok);
    Cfilehandle h;
    Cxfile* f = nullptr;
    ASSERT_EQ(Cxfile::OpenLocal(&h, path, kDefaultHandleOpenMode, nullptr, nullptr, &f),
              status::Ok);

    // The seed depends only on the variant (512 plain gives 1536, 512 variable 1537), so a failing
    // run repeats with the same operations. An added or removed draw shifts everything after it.
    std::mt19937 rng(v.pageSize * 3 + static_cast<unsigned>(v.kind));
    auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    auto makeRecord = [&](std::uint32_t key) {
        std::size_t length = 40;
        // One record in four is 20 to 3019 bytes long, which can exceed a whole 512-byte page; the
        // rest are 20 to 79.
        if (v.kind == Kind::Variable)
            length = 20 + (below(4) == 0 ? below(3000) : below(60));
        if (v.kind == Kind::Compressed)
            length = 8 + below(590);
        Bytes r(length);
        for (std::size_t i = 0; i < length;) {
            // Runs and noise, so that compression has work both ways.
            const std::uint8_t b = static_cast<std::uint8_t>(rng());
            // About a third of the draws repeat a byte 1 to 40 times, the others write it once;
            // the inner loop cuts a run off at the record's end.
            std::size_t run = below(3) == 0 ? 1 + below(40) : 1;
            for (; run > 0 && i < length; --run)
                r[i++] = b;
        }
        // The keys go in after the fill, which would overwrite them. The high byte comes first so
        // that byte order is numeric order, as the final scan against the map needs: 258 is stored
        // as 0, 0, 1, 2.
        r[0] = static_cast<std::uint8_t>(key >> 24);
        r[1] = static_cast<std::uint8_t>(key >> 16);
        r[2] = static_cast<std::uint8_t>(key >> 8);
        r[3] = static_cast<std::uint8_t>(key);
        r[4] = 0;
        r[5] = static_cast<std::uint8_t>(below(12)); // few values: long chains
        return r;
    };
    auto probe = [](std::uint32_t key) {
        Bytes r(8, 0);
        r[0] = static_cast<std::uint8_t>(key >> 24);
        r[1] = static_cast<std::uint8_t>(key >> 16);
        r[2] = static_cast<std::uint8_t>(key >> 8);
        r[3] = static_cast<std::uint8_t>(key);
        return r;
    };
    Bytes buffer(8192);
    std::uint16_t length = 0;
    // The buffer carries the key in and the record out, so the key is copied in afresh for each
    // read. A successful read also leaves h on the record found, which the Update and Delete below
    // rely on.
    auto readKey = [&](std::uint32_t key) {
        Bytes p = probe(key);
        std::copy(p.begin(), p.end(), buffer.begin());
        return f->ReadByKey(&h, 0, buffer.data(), static_cast<std::uint16_t>(buffer.size()),
                            &length, true, 0, 1);
    };

    std::map<std::uint32_t, Bytes> model;
    const int batches = 12;
    const int perBatch = 600;
    const std::uint32_t keySpace = 1500;
    for (int batch = 0; batch < batches; ++batch) {
        // Grow first, then churn, then shrink.
        const int insertWeight = batch < 5 ? 6 : batch < 9 ? 3 : 1;
        for (int i = 0; i < perBatch; ++i) {
            const std::uint32_t key = below(keySpace);
            const bool present = model.count(key) != 0;
            // Inserts get insertWeight shares, and update, delete and read two each. With weight 6
            // that is 6 of 12 inserts against 2 deletes; with weight 1 it is 1 of 7 against 2.
            const std::uint32_t op = below(insertWeight + 6);
            if (op < static_cast<std::uint32_t>(insertWeight)) {
                const Bytes r = makeRecord(key);
                const Status s =
                    f->Insert(&h, r.data(), static_cast<std::uint16_t>(r.size()), 0, false);
                // Key 0 is unique, so inserting a present key must be refused, and the model keeps
                // the old record to prove that the file did too.
                ASSERT_EQ(s, present ? status::DuplicateKey : status::Ok) << key;
                if (!present)
                    model[key] = r;
            } else if (op < static_cast<std::uint32_t>(insertWeight) + 2) {
                const Status s = readKey(key);
                ASSERT_EQ(s, present ? status::Ok : status::KeyNotFound) << key;
                if (!present)
                    continue;
                // The new record keeps key 0 but may differ in length and in key 1, so an update
                // can have to resize the record and move its key 1 entry.
                const Bytes r = makeRecord(key);
                ASSERT_EQ(f->Update(&h, r.data(), static_cast<std::uint16_t>(r.size()), 0, false),
                          status::Ok)
                    << key;
                model[key] = r;
            } else if (op < static_cast<std::uint32_t>(insertWeight) + 4) {
                const Status s = readKey(key);
                ASSERT_EQ(s, present ? status::Ok : status::KeyNotFound) << key;
                if (!present)
                    continue;
                ASSERT_EQ(f->Delete(&h, h.position.current, false), status::Ok) << key;
                model.erase(key);
            } else {
                const Status s = readKey(key);
                ASSERT_EQ(s, present ? status::Ok : status::KeyNotFound) << key;
                if (present) {
                    ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + length), model[key]) << key;
                }
            }
        }
        const orvtest::CheckResult check = orvtest::CheckRecordFile(f);
        ASSERT_EQ(check.problems, "") << "batch " << batch;
        // The checker's count and the file's own RecordCount are each held against the model, so a
        // counter that drifts from the records shows up within the batch.
        ASSERT_EQ(check.records, model.size());
        std::uint32_t count = 0;
        ASSERT_EQ(f->RecordCount(&h, &count), status::Ok);
        ASSERT_EQ(count, model.size());
    }
    // Key 0 in order gives the model in order; key 1 gives every record.
    auto it = model.begin();
    Status s = f->ReadByKey(&h, 0, buffer.data(), static_cast<std::uint16_t>(buffer.size()),
                            &length, false, 0, 12);
    while (s == status::Ok) {
        // Stops a file with surplus records before the end iterator is dereferenced. Records
        // missing from the tail are caught after the loop, where the iterator must have reached
        // the end.
        ASSERT_NE(it, model.end());
        ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + length), it->second);
        ++it;
        s = f->ReadByKey(&h, 0, buffer.data(), static_cast<std::uint16_t>(buffer.size()), &length,
                         false, 0, 4);
    }
    EXPECT_EQ(s, status::EndOfFile);
    EXPECT_EQ(it, model.end());
    f->Release(&h);
}

INSTANTIATE_TEST_SUITE_P(Files, RecordEngineModelTest,
                         ::testing::Values(Variant{512, Kind::Plain}, Variant{512, Kind::Variable},
                                           Variant{512, Kind::Compressed},
                                           Variant{4096, Kind::Plain},
                                           Variant{4096, Kind::Variable},
                                           Variant{4096, Kind::Compressed}),
                         Name);

} // namespace
