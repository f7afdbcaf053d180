// One fuzz input as the server's replies to a remote record file: the input
// is cut into reply payloads (a u16 length, then that many bytes, as long as
// bytes remain), which answer, in order, the file's open and then a fixed
// run of reads (first, next in batches, exact on key 0, previous, storage
// order, by address), a find and the file statistics. Whatever the replies
// say, the file must answer statuses, keep its buffers in bounds and close.
// Shared by the libFuzzer target and by the test that replays the seed
// corpus in every build.
#pragma once

#include "../Libraries/orv/tests/support/scripted_client.h"

#include "orv/client/clientmgr.h"
#include "orv/client/rxfile.h"
#include "orv/format/bytes.h"
#include "orv/handle/ihandle.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace merovane_fuzz {

inline int RunRemoteInput(const std::uint8_t* data, std::size_t size) {
    auto client = std::make_shared<orvtest::ScriptedClient>("fuzz", 1);
    for (std::size_t at = 0; at + 2 <= size;) {
        const std::size_t n = orv::format::GetU16(data + at);
        at += 2;
        const std::size_t take = n < size - at ? n : size - at;
        client->replies.emplace_back(data + at, data + at + take);
        at += take;
    }
    orv::ClientManager().Add(client);
    {
        orv::Cihandle h;
        orv::Crxfile* file = nullptr;
        std::string text;
        auto name = std::make_unique<orv::Cfilename>(std::make_unique<orv::Ctcpname>("fuzz", 1),
                                                     "/fuzz.orv");
        if (orv::Crxfile::OpenRemote(&h, std::move(name), 3, &text, nullptr, &file) ==
            orv::status::Ok) {
            h.AttachTo(file);
            std::uint8_t buffer[300];
            std::uint16_t length = 0;
            const auto check = [&](orv::Status) {
                if (h.position.pos.KeyLength() > orv::kMaxKeyLength)
                    __builtin_trap();
            };
            check(h.ReadFirst(0, buffer, sizeof buffer, &length, 0));
            for (int i = 0; i < 6; ++i)
                check(h.ReadNext(buffer, sizeof buffer, &length, 0));
            const std::uint8_t key[8] = {'K', '0', '0', '0', '0', '0', '0', '1'};
            for (int i = 0; i < 2; ++i)
                check(h.ReadByKey(0, key, sizeof key, buffer, 16, &length, 0, 1));
            check(h.ReadPrevious(buffer, sizeof buffer, &length, 1));
            check(h.ReadFirst(0xFFFF, buffer, sizeof buffer, &length, 0));
            check(h.ReadNext(buffer, sizeof buffer, &length, 0));
            check(h.ReadByAddress(1, 0x1234, buffer, sizeof buffer, &length, 0));
            check(h.FindKey(1, key, sizeof key, 4));
            std::uint8_t image[400];
            check(h.FileStat(image));
            std::uint32_t count = 0;
            check(h.RecordCount(&count));
            h.Close();
        }
    }
    orv::ClientManager().Clear();
    if (orv::Crxfile::FileCount() != 0)
        __builtin_trap();
    return 0;
}

} // namespace merovane_fuzz
