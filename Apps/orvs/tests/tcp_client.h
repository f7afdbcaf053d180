// A blocking ORV client over a plain TCP socket for the network tests and the
// load benchmark: frames requests with the wire helpers, waits for replies with
// a time limit (a test never hangs on a server that does not answer), and
// wraps the record-file requests the tests use.
#pragma once

#include "orv/file/key_table.h"
#include "orv/format/file_definition.h"
#include "orv/os/status.h"
#include "orv/wire/combuffer.h"
#include "orv/wire/protocol.h"
#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace orvsnet {

using Bytes = std::vector<std::uint8_t>;

// Reading a record answers these statuses besides 0.
inline constexpr orv::Status kBatchMore = 401;
inline constexpr orv::Status kEndOfKey = 9;

// A definition with fixed-length records and one unique key over the first
// keyLength bytes.
inline orv::FileDefinition OneKeyDefinition(std::uint16_t recordLength, std::uint16_t keyLength) {
    orv::FileDefinition def;
    def.recordLength = recordLength;
    def.pageSize = 512;
    def.keyCount = 1;
    def.segments.push_back({1, keyLength, 0});
    return def;
}

using ::FreePort;

class TcpClient {
public:
    static constexpr int kWaitMs = 15000;

    explicit TcpClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return;
        }
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~TcpClient() { Close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The client's own port (how the server's log names this connection).
    std::uint16_t LocalPort() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
        return ntohs(address.sin_port);
    }

    bool SendBytes(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Send(const orv::Ccombuffer& payload) {
        Bytes frame;
        return orv::wire::AppendFrame(frame, payload.Data(), payload.Length()) && SendBytes(frame);
    }

    // One frame's payload into `payload` (cursor at 0); false on a closed
    // connection, an error or when nothing came within the wait.
    bool Receive(orv::Ccombuffer& payload, int waitMs = kWaitMs) {
        std::uint8_t header[2];
        if (!ReadExact(header, 2, waitMs)) return false;
        const std::uint16_t n = orv::wire::FrameLength(header);
        payload.Clear();
        payload.Reserve(n);
        if (!ReadExact(payload.Data(), n, waitMs)) return false;
        payload.SetLength(n);
        return true;
    }

    // Sends a request and reads the first reply frame; the status, or -1
    // when no reply came.
    long Call(const orv::Ccombuffer& request, orv::Ccombuffer& reply) {
        if (!Send(request) || !Receive(reply)) return -1;
        orv::Status status = 0;
        if (!orv::wire::ReadStatus(reply, status)) return -1;
        return static_cast<long>(status);
    }

    // True when the server closed the connection within the wait (end of
    // stream or reset); false when data came or the wait ran out.
    bool WaitClosed(int waitMs = kWaitMs) {
        if (Buffered() > 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) return false;
        std::uint8_t byte;
        const ssize_t n = ::recv(fd_, &byte, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // True when nothing arrives within the wait.
    bool Quiet(int waitMs) {
        if (Buffered() > 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, waitMs) == 0;
    }

    // ---- Requests ----

    long Hello(std::uint16_t lowest = orv::wire::kLowestVersion,
               std::uint16_t highest = orv::wire::kHighestVersion) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeHello(request, {lowest, highest});
        return Call(request, reply);
    }

    long CreateFile(const std::string& name, const orv::FileDefinition& def) {
        orv::wire::FileCreateRequest create;
        create.name = name;
        orv::EncodeFileDefinition(def, create.definition.data(), create.definition.size());
        orv::Ccombuffer request, reply;
        orv::wire::EncodeFileCreate(request, create);
        return Call(request, reply);
    }

    // The handle, or -1 after a failure (status in *status when asked).
    long OpenFile(const std::string& name, long* status = nullptr) {
        if (!SendOpen(name)) return -1;
        return ReceiveOpen(status);
    }
    // OpenFile in two halves, for a test that does something while the open
    // is pending.
    bool SendOpen(const std::string& name) {
        orv::Ccombuffer request;
        orv::wire::EncodeFileOpen(request, {orv::wire::kDefaultOpenMode, name});
        return Send(request);
    }
    long ReceiveOpen(long* status = nullptr, int waitMs = kWaitMs) {
        orv::Ccombuffer reply;
        orv::Status s = 0;
        const bool answered = Receive(reply, waitMs) && orv::wire::ReadStatus(reply, s);
        if (status) *status = answered ? static_cast<long>(s) : -1;
        orv::wire::FileOpenReply open;
        if (!answered || s != 0 || !orv::wire::ReadFileOpenReply(reply, open)) return -1;
        return open.handle;
    }

    // FilesShared (13) or FilesExclusive (14): their one status reply.
    bool SendReopen(orv::wire::Opcode opcode) {
        orv::Ccombuffer request;
        request.WriteU16(static_cast<std::uint16_t>(opcode));
        return Send(request);
    }

    long Unlock(std::uint16_t handle) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeHandleRequest(request, orv::wire::Opcode::RecordUnlock, {handle});
        return Call(request, reply);
    }

    long CloseFile(std::uint16_t handle) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeHandleRequest(request, orv::wire::Opcode::FileClose, {handle});
        return Call(request, reply);
    }

    long Insert(std::uint16_t handle, const Bytes& record) {
        orv::wire::RecordWriteRequest write;
        write.handle = handle;
        write.positionKey = 0;
        write.recordLength = static_cast<std::uint16_t>(record.size());
        write.record = record.data();
        orv::Ccombuffer request, reply;
        orv::wire::EncodeRecordInsert(request, write);
        return Call(request, reply);
    }

    // Record count, or -1 after a failure.
    long Count(std::uint16_t handle) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeHandleRequest(request, orv::wire::Opcode::RecordCount, {handle});
        std::uint32_t count = 0;
        if (Call(request, reply) != 0 || !orv::wire::ReadRecordCountReply(reply, count)) return -1;
        return count;
    }

    struct ReadAnswer {
        orv::Status status = 0;          // of the last frame; -1 when a frame was missing
        std::vector<Bytes> records;      // one per frame with status 0, 22 or 401
        std::size_t batchFrames = 0;     // frames with status 401
    };

    // RecordRead on key 0 (without a lock unless asked); collects every frame
    // of the answer.
    ReadAnswer Read(std::uint16_t handle, std::uint8_t mode, const Bytes& key,
                    std::uint16_t bufferSize = 4096, std::uint8_t lockFlag = 0) {
        if (!SendRead(handle, mode, key, bufferSize, lockFlag)) {
            ReadAnswer answer;
            answer.status = -1;
            return answer;
        }
        return ReceiveRead();
    }
    // Read in two halves, for a read that is to wait.
    bool SendRead(std::uint16_t handle, std::uint8_t mode, const Bytes& key,
                  std::uint16_t bufferSize = 4096, std::uint8_t lockFlag = 0) {
        orv::wire::RecordReadRequest read;
        read.handle = handle;
        read.key = 0;
        read.lockFlag = lockFlag;
        read.readMode = mode;
        read.bufferSize = bufferSize;
        read.keyLength = static_cast<std::uint16_t>(key.size());
        if (!key.empty()) std::memcpy(read.keyBytes.data(), key.data(), key.size());
        orv::Ccombuffer request;
        orv::wire::EncodeRecordRead(request, read);
        return Send(request);
    }
    ReadAnswer ReceiveRead(int waitMs = kWaitMs) {
        ReadAnswer answer;
        answer.status = ReceiveBatch(waitMs, [&](orv::Status status, orv::Ccombuffer& reply) {
            if (status == 0 || status == 22 || status == kBatchMore) {
                orv::wire::RecordReply record;
                if (!orv::wire::ReadRecordReply(reply, record)) return false;
                answer.records.push_back(record.record);
            }
            if (status == kBatchMore) ++answer.batchFrames;
            return true;
        });
        return answer;
    }

    // Reads the frames of one batch answer until one has a status other than
    // 401, handing each to `frame`(status, reply after the status), which
    // answers false for a frame it cannot read. The last status, or -1 when a
    // frame was missing or unreadable.
    template <class Frame>
    long ReceiveBatch(int waitMs, Frame&& frame) {
        for (;;) {
            orv::Ccombuffer reply;
            orv::Status status = 0;
            if (!Receive(reply, waitMs) || !orv::wire::ReadStatus(reply, status) ||
                !frame(status, reply))
                return -1;
            if (status != kBatchMore) return static_cast<long>(status);
        }
    }

    // ---- SQL ----

    long DbOpen(std::uint16_t database, const std::string& path) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeDbOpen(request, {database, path});
        return Call(request, reply);
    }
    long DbClose(std::uint16_t database) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeHandleRequest(request, orv::wire::Opcode::DbClose, {database});
        return Call(request, reply);
    }
    // DbInterrupt has no reply.
    bool SendDbInterrupt(std::uint16_t database) {
        orv::Ccombuffer request;
        orv::wire::EncodeHandleRequest(request, orv::wire::Opcode::DbInterrupt, {database});
        return Send(request);
    }
    // The status; the failure text in *text when asked.
    long StmtOpen(std::uint16_t database, std::uint16_t statement, const std::string& sql,
                  std::string* text = nullptr) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeStmtOpen(request, {database, statement, sql});
        const long status = Call(request, reply);
        if (text) *text = status > 0 ? orv::wire::ReadFailureText(reply) : std::string();
        return status;
    }
    long StmtClose(std::uint16_t statement) {
        orv::Ccombuffer request, reply;
        orv::wire::EncodeHandleRequest(request, orv::wire::Opcode::StmtClose, {statement});
        return Call(request, reply);
    }

    struct SqlAnswer {
        long status = -1;        // of the last frame; -1 when a frame was missing
        std::vector<Bytes> rows; // the values of each row frame (after its status)
        std::size_t frames = 0;
        std::string text;        // of a failure
    };
    // StmtRun with the items given (a run item is appended).
    bool SendStmtRun(std::uint16_t statement, const orv::Ccombuffer& items = {}) {
        orv::Ccombuffer request;
        orv::wire::EncodeStmtRun(request, statement);
        request.WriteBytes(items.Data(), items.Length());
        orv::wire::EncodeStmtExecute(request);
        return Send(request);
    }
    // The frames of one StmtRun answer.
    SqlAnswer ReceiveRows(int waitMs = kWaitMs) {
        SqlAnswer answer;
        answer.status = ReceiveBatch(waitMs, [&](orv::Status status, orv::Ccombuffer& reply) {
            ++answer.frames;
            if (status == 0 || status == kBatchMore)
                answer.rows.emplace_back(reply.Data() + reply.ReadOffset(), reply.Data() + reply.Length());
            else
                answer.text = orv::wire::ReadFailureText(reply);
            return true;
        });
        return answer;
    }
    // Runs the statement until it answers anything but rows: every row.
    SqlAnswer AllRows(std::uint16_t statement) {
        SqlAnswer all;
        for (;;) {
            if (!SendStmtRun(statement)) return all;
            SqlAnswer batch = ReceiveRows();
            all.status = batch.status;
            all.text = batch.text;
            all.frames += batch.frames;
            all.rows.insert(all.rows.end(), batch.rows.begin(), batch.rows.end());
            if (batch.status != 0 || batch.rows.empty()) return all;
        }
    }

private:
    std::size_t Buffered() const { return in_.size() - inAt_; }

    // Replies are received in blocks of what has arrived, as a real client
    // does, so that a batch of many frames costs few receive calls.
    bool ReadExact(std::uint8_t* out, std::size_t n, int waitMs) {
        std::size_t got = 0;
        while (got < n) {
            if (Buffered() == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, waitMs) <= 0) return false;
                in_.resize(kReceiveBlock);
                inAt_ = 0;
                const ssize_t r = ::recv(fd_, in_.data(), in_.size(), 0);
                in_.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
                if (r <= 0) return false;
            }
            const std::size_t take = std::min(n - got, Buffered());
            std::memcpy(out + got, in_.data() + inAt_, take);
            inAt_ += take;
            got += take;
        }
        return true;
    }

    static constexpr std::size_t kReceiveBlock = 65536;
    int fd_ = -1;
    Bytes in_;
    std::size_t inAt_ = 0;
};

// A record of `length` bytes whose first 8 bytes are the key "K" and 7 digits.
inline Bytes MakeRecord(int number, const std::string& text, std::size_t length) {
    Bytes record(length, 0);
    char key[16];
    std::snprintf(key, sizeof key, "K%07d", number);
    std::memcpy(record.data(), key, 8);
    std::memcpy(record.data() + 8, text.data(), std::min(text.size(), length - 8));
    return record;
}

inline Bytes KeyOf(const Bytes& record) { return Bytes(record.begin(), record.begin() + 8); }

} // namespace orvsnet
