#include "orv/file/compression_pool.h"
#include "orv/file/key_index.h"
#include "orv/file/record_storage.h"
#include "orv/file/xfile.h"
#include "orv/file/xfilemgr.h"
#include "orv/format/bytes.h"
#include "orv/format/data_page.h"
#include "orv/format/header_page.h"
#include "orv/format/record_address.h"
#include "orv/page/settings.h"
#include "platform/timing.h"

#include "support/record_file_checker.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orv;
using orvtest::ReadWholeFile;
using orvtest::WriteWholeFile;
using Bytes = std::vector<std::uint8_t>;

struct Seg {
    std::uint16_t position, length, flags; // position from 1
};
using Key = std::vector<Seg>;

FileDefinition Definition(std::uint16_t recordLength, std::uint16_t pageSize, std::uint16_t flags,
                          std::initializer_list<Key> keys) {
    FileDefinition def;
    def.recordLength = recordLength;
    def.pageSize = pageSize;
    def.flags = flags;
    def.keyCount = static_cast<std::uint16_t>(keys.size());
    for (const Key& key : keys) {
        for (std::size_t i = 0; i < key.size(); ++i) {
            const std::uint16_t more = i + 1 < key.size() ? kSegMore : 0;
            def.segments.push_back(
                {key[i].position, key[i].length, static_cast<std::uint16_t>(key[i].flags | more)});
        }
    }
    return def;
}

// A 4-byte big-endian number: keys that sort like the numbers.
void PutBE(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t GetBE(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

class RecordEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibrarySettings();
        platform::set_sleep_function([](std::uint32_t) {});
        path_ = dir_.file("table.orv");
    }
    void TearDown() override {
        if (f_)
            f_->Release(&h_);
        f_ = nullptr;
        EXPECT_EQ(Cxfilemgr::Instance().FileCount(), 0u);
        ResetLibrarySettings();
        platform::set_sleep_function(nullptr);
    }
    void Create(const FileDefinition& def) {
        std::string text;
        ASSERT_EQ(Cxfile::CreateLocal(path_, def, 3, &text), status::Ok) << text;
        Open();
    }
    void Open() {
        std::string text;
        ASSERT_EQ(Cxfile::OpenLocal(&h_, path_, kDefaultHandleOpenMode, &text, nullptr, &f_),
                  status::Ok)
            << text;
    }
    void Close() {
        f_->Release(&h_);
        f_ = nullptr;
    }
    Status Insert(const Bytes& r, std::uint16_t key = 0) {
        return f_->Insert(&h_, r.data(), static_cast<std::uint16_t>(r.size()), key, false);
    }
    Status Read(std::uint16_t key, int mode, Bytes* out, const Bytes* from = nullptr) {
        Bytes buf(from ? *from : Bytes{});
        buf.resize(8192);
        std::uint16_t length = 0;
        Status s = f_->ReadByKey(&h_, key, buf.data(), static_cast<std::uint16_t>(buf.size()),
                                 &length, from != nullptr, 0, mode);
        if (out)
            out->assign(buf.begin(), buf.begin() + std::min<std::size_t>(length, buf.size()));
        return s;
    }
    Status ReadAt(std::uint32_t address, Bytes* out) {
        Bytes buf(8192);
        std::uint16_t length = 0;
        Status s = f_->ReadByAddress(&h_, &length, buf.data(),
                                     static_cast<std::uint16_t>(buf.size()), address, 0);
        if (out)
            out->assign(buf.begin(), buf.begin() + std::min<std::size_t>(length, buf.size()));
        return s;
    }
    void ExpectClean() {
        const orvtest::CheckResult r = orvtest::CheckRecordFile(f_);
        EXPECT_EQ(r.problems, "");
    }
    std::uint32_t Count() {
        std::uint32_t n = 0;
        EXPECT_EQ(f_->RecordCount(&h_, &n), status::Ok);
        return n;
    }
    // All records walking key k forward (mode 12 then 4) or backward (10 then 2).
    std::vector<Bytes> Scan(std::uint16_t key, bool forward) {
        std::vector<Bytes> out;
        Bytes r;
        Status s = Read(key, forward ? 12 : 10, &r);
        while (s == status::Ok) {
            out.push_back(r);
            // Within a chain of equal keys the handle walks the links.
            while (true) {
                const std::uint32_t a = forward ? h_.position.next : h_.position.previous;
                if (a == kNoAddress)
                    break;
                EXPECT_EQ(ReadAt(a, &r), status::Ok);
                out.push_back(r);
            }
            s = Read(key, forward ? 4 : 2, &r);
        }
        EXPECT_EQ(s, status::EndOfFile);
        return out;
    }
    Bytes Record(std::uint32_t n, std::size_t size = 16) {
        Bytes r(size, 0);
        PutBE(r.data(), n);
        for (std::size_t i = 4; i < size; ++i)
            r[i] = static_cast<std::uint8_t>(n * 7 + i);
        return r;
    }

    orvtest::TempDir dir_;
    std::string path_;
    Cfilehandle h_;
    Cxfile* f_ = nullptr;
};

TEST_F(RecordEngineTest, ReadModesOverASmallKeySet) {
    Create(Definition(16, 512, 0, {{{1, 4, 0}}}));
    for (std::uint32_t k : {20u, 40u, 10u, 50u, 30u})
        ASSERT_EQ(Insert(Record(k)), status::Ok);
    struct Case {
        int mode;
        std::uint32_t key; // searched
        Status expect;
        std::uint32_t found;
    } cases[] = {
        {1, 30, status::Ok, 30},  {1, 35, status::KeyNotFound, 0},
        {2, 30, status::Ok, 20},  {2, 10, status::EndOfFile, 0},
        {2, 35, status::Ok, 30},  {4, 30, status::Ok, 40},
        {4, 50, status::EndOfFile, 0}, {4, 5, status::Ok, 10},
        {3, 30, status::Ok, 30},  {3, 35, status::Ok, 30},
        {3, 5, status::EndOfFile, 0}, {5, 30, status::Ok, 30},
        {5, 35, status::Ok, 40},  {5, 55, status::EndOfFile, 0},
        {12, 0, status::Ok, 10},  {10, 0, status::Ok, 50},
    };
    for (const Case& c : cases) {
        const Bytes probe = Record(c.key);
        Bytes got;
        EXPECT_EQ(Read(0, c.mode, &got, &probe), c.expect) << c.mode << " " << c.key;
        if (c.expect == status::Ok) {
            ASSERT_EQ(got.size(), 16u);
            EXPECT_EQ(GetBE(got.data()), c.found) << c.mode << " " << c.key;
            EXPECT_EQ(got, Record(c.found));
            EXPECT_EQ(h_.position.pos.keyNumber, 0);
            EXPECT_EQ(GetBE(h_.position.pos.Key()), c.found);
            EXPECT_NE(h_.position.current, kNoAddress);
        }
    }
    // Next from the handle's own key walks the file.
    Bytes got;
    ASSERT_EQ(Read(0, 12, &got), status::Ok);
    std::vector<std::uint32_t> walked{GetBE(got.data())};
    while (Read(0, 4, &got) == status::Ok)
        walked.push_back(GetBE(got.data()));
    EXPECT_EQ(walked, (std::vector<std::uint32_t>{10, 20, 30, 40, 50}));
    std::uint16_t length = 0;
    got.resize(16);
    EXPECT_EQ(f_->ReadByKey(&h_, 1, got.data(), 16, &length, false, 0, 1), status::BadKeyNumber);
    ExpectClean();
}

TEST_F(RecordEngineTest, EmptyFileAnswersEndOfFileAndNotFound) {
    Create(Definition(16, 512, 0, {{{1, 4, 0}}}));
    const Bytes probe = Record(1);
    EXPECT_EQ(Read(0, 12, nullptr), status::EndOfFile);
    EXPECT_EQ(Read(0, 10, nullptr), status::EndOfFile);
    EXPECT_EQ(Read(0, 1, nullptr, &probe), status::KeyNotFound);
    EXPECT_EQ(Read(0, 4, nullptr, &probe), status::EndOfFile);
    EXPECT_EQ(Read(kStorageOrder, 12, nullptr), status::EndOfFile);
    ExpectClean();
}

} // namespace
