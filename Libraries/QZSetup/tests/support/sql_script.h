// Answers for the SqlServer stand-in, opcode by opcode: each request takes
// the next answer queued for its opcode, or the opcode's default when none is
// queued: DbOpen, DbClose and StmtClose answer 0, StmtOpen 0 with no
// parameters and one column, StmtRun 9 (no more rows), DbInterrupt nothing.
#pragma once

#include "support/sql_server.h"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace qztest {

namespace op {
inline constexpr std::uint16_t kDbOpen = 18;
inline constexpr std::uint16_t kDbClose = 19;
inline constexpr std::uint16_t kDbInterrupt = 20;
inline constexpr std::uint16_t kStmtOpen = 21;
inline constexpr std::uint16_t kStmtClose = 22;
inline constexpr std::uint16_t kStmtRun = 23;
} // namespace op

class SqlScript {
public:
    // The frames that answer the next request of `opcode`.
    void Queue(std::uint16_t opcode, std::vector<Bytes> frames) {
        std::lock_guard lock(lock_);
        queued_[opcode].push_back(std::move(frames));
    }

    SqlServer::Answer Answer() {
        return [this](const Bytes& request) { return Next(OpcodeOf(request)); };
    }

private:
    std::vector<Bytes> Next(std::uint16_t opcode) {
        {
            std::lock_guard lock(lock_);
            auto& queue = queued_[opcode];
            if (!queue.empty()) {
                std::vector<Bytes> frames = std::move(queue.front());
                queue.pop_front();
                return frames;
            }
        }
        switch (opcode) {
        case op::kDbInterrupt:
            return {};
        case op::kStmtOpen:
            return {Wire().U32(0).U16(0).U16(1)};
        case op::kStmtRun:
            return {Reply(9)};
        default:
            return {Reply(0)};
        }
    }

    std::mutex lock_;
    std::map<std::uint16_t, std::deque<std::vector<Bytes>>> queued_;
};

} // namespace qztest
