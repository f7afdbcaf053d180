#pragma once

// A server session: one client connection, its open record files, SQL
// databases and statements, and its request/reply buffers. The transport (TCP, or a socket pair in tests) is a
// derived class; the request handlers and the dispatcher live here so every
// transport serves the same protocol.

#include "orv/file/wait_cancel.h"
#include "orv/handle/fhandlefactory.h"
#include "orv/os/status.h"
#include "orv/wire/combuffer.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace orvs {

class Cihandlec;
class COrvServerDatabase;
class COrvServerStatement;
class Csessionmgr;

// A session is its handles' wait cancel: a locked read that waits for a
// record ends when the session is being destroyed, its thread is asked to
// stop, or its client is gone.
class Csession : public std::enable_shared_from_this<Csession>, public orv::Cwaitcancel {
public:
    Csession();
    virtual ~Csession();
    Csession(const Csession&) = delete;
    Csession& operator=(const Csession&) = delete;

    // Transport. ReadMessage returns the request length, 0 when nothing was
    // waiting (non-blocking) or at an end-of-session frame, negative on failure.
    // WriteMessage returns the reply bytes sent, 0 when the frame was only staged,
    // negative on failure.
    virtual void Close() = 0;
    virtual int ReadMessage(bool block) = 0;
    virtual int WriteMessage(bool flush) = 0;
    virtual std::size_t RemoteAddress(char* buffer, std::size_t size) = 0;
    virtual bool IsBusy() const = 0;
    // True once the client can send nothing more: it closed or reset the
    // connection, or the connection was closed here. Never blocks.
    virtual bool PeerGone() { return false; }

    bool WaitCancelled() override;

    // Request loop: until the end or destroy flag is set, read a request,
    // dispatch it and flush its reply. Returns when a read or write fails;
    // exceptions from the handlers pass to the caller.
    void ServeRequests();
    void DispatchRequest();
    // Deletes every statement, then every database, then every open record
    // file of the session.
    void CloseAllHandles();

    // Called while a statement of this session runs (at most every 200 ms):
    // reads the requests that have arrived meanwhile. DbInterrupt is served,
    // EndSession ends the session after the running request, keep-alive
    // frames are skipped. Answers false when the statement must stop: the
    // connection is lost, the session is being stopped, or another request
    // came, which is not run (it would change what the statement works on or
    // free what SQLite is inside); the session then ends once the step is over
    // (RaiseStatementStop). Never throws.
    bool PollDuringStatement() noexcept;

    // Thread side: Start runs the session thread (SessionThreadProc);
    // Destroy ends the session once (called on the main thread).
    void Start();
    static void Destroy(const std::shared_ptr<Csession>& session);

    const std::string& Id() const { return id_; }
    void SetId(std::string id) { id_ = std::move(id); }
    std::uint16_t ClientLowestVersion() const { return clientLowest_; }
    std::uint16_t ClientHighestVersion() const { return clientHighest_; }
    bool Ended() const { return ended_ != 0; }
    bool Destroyed() const { return destroyed_.load(); }
    std::size_t FileTableSize() const { return files_.size(); }
    std::size_t DatabaseTableSize() const { return databases_.size(); }
    std::size_t StatementTableSize() const { return statements_.size(); }

    // Set and cleared by the manager on the main thread; the session thread
    // reads it when it hands the session's end to the main thread.
    Csessionmgr* Manager() const { return manager_.load(); }
    void SetManager(Csessionmgr* manager) { manager_.store(manager); }

protected:
    orv::Ccombuffer& Request() { return request_; }
    orv::Ccombuffer& Reply() { return reply_; }

private:
    // Record-file requests.
    void Hello();
    void FileOpen();
    void FileClose();
    void FileCreate();
    void RecordCount();
    void RecordRead();
    void RecordFind();
    void RecordDelete();
    void RecordInsert();
    void RecordUpdate();
    void RecordGet();
    void RecordUnlock();
    void FileStat();
    void FilesShared();
    void FilesExclusive();
    void dumpFileHandles(const char* requestName, int requestedHandle);

    // The open file of `handle`, or null after answering 3 "File not open
    // {Name:%d:%zu}" and dumping the table.
    Cihandlec* LookupFile(const char* requestName, std::uint16_t handle);
    // Writes the reply of a record read (status 0, 22, 401 or a failure) and,
    // for a read-ahead batch, stages each frame and reads on.
    void AnswerRead(Cihandlec& file, orv::Status s, std::uint16_t bufferSize,
                    std::uint16_t length);
    // A request that lacked an operand: status 1 with "Malformed request".
    void AnswerMalformed();
    // The reply of a failed FileOpen or FileCreate.
    void AnswerOpenFailure(Cihandlec& file, orv::Status s);
    // Copies a record of a write request into the file's record buffer,
    // zero-filled up to the file's record length.
    void StageRecord(Cihandlec& file, const std::uint8_t* record, std::uint16_t length);
    void ReopenFiles(int mode);
    // SQL requests.
    void DbOpen();
    void DbClose();
    void DbInterrupt();
    void StmtOpen();
    void StmtClose();
    void StmtRun();
    void dumpDbHandles(const char* requestName, int requestedHandle);
    // The open database of `handle`, or null (a slot whose open failed is not
    // open). The statement of `handle`, or null after answering 3 "Statement
    // not open {Name:%d:%zu}" and dumping the tables.
    COrvServerDatabase* OpenDatabase(std::uint16_t handle) const;
    // Answers 3 "<what> not open {requestName:%d:%zu}" (the handle, the
    // table's size) and dumps the tables under `dumpName`.
    void AnswerNotOpen(const char* what, const char* requestName, const char* dumpName,
                       std::uint16_t handle, std::size_t tableSize);
    COrvServerStatement* LookupStatement(const char* requestName, std::uint16_t handle);
    // Puts make() in the free slot `handle` of `table`, growing the table to
    // hold it. Null after answering: 3 `alreadyOpen` (and a dump under
    // `dumpName`) when the slot is taken, "Out of memory" when memory runs out.
    template <class T, class Make>
    T* TakeSlot(std::vector<std::unique_ptr<T>>& table, std::uint16_t handle,
                const char* alreadyOpen, const char* dumpName, Make make);
    // Deletes the statements prepared on `database`.
    void CloseStatementsOf(const COrvServerDatabase* database);
    // After a step: raises what a look at the waiting requests met (an error
    // of its own, or "Invalid request processed during long-running
    // operation"), which ends the session.
    void RaiseStatementStop();

    static void SessionThreadProc(std::shared_ptr<Csession> session);

    orv::Cfhandlefactory factory_;
    std::atomic<Csessionmgr*> manager_{nullptr};
    std::vector<std::unique_ptr<Cihandlec>> files_;
    std::uint16_t lastFileOpen_ = 0xFFFF;
    std::uint16_t lastFileClose_ = 0xFFFF;
    std::vector<std::unique_ptr<COrvServerDatabase>> databases_;
    std::vector<std::unique_ptr<COrvServerStatement>> statements_;
    std::uint16_t lastDbOpen_ = 0xFFFF;
    std::uint16_t lastDbClose_ = 0xFFFF;
    std::uint16_t lastStmtOpen_ = 0xFFFF;
    std::uint16_t lastStmtClose_ = 0xFFFF;
    // What stopped the running statement from inside its progress callback.
    bool invalidDuringStatement_ = false;
    std::exception_ptr pollFailure_;
    boost::thread thread_;
    std::string id_;
    std::atomic<bool> destroyed_{false};
    orv::Ccombuffer request_;
    orv::Ccombuffer reply_;
    std::uint16_t clientLowest_ = 0;
    std::uint16_t clientHighest_ = 0;
    std::uint8_t ended_ = 0;
};

} // namespace orvs
