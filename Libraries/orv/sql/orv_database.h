// The SQL database and statement as the rest of the system sees them, whether
// SQLite runs in this process or on a database manager server.
//
// Every failing operation replaces the object's error text (SQLite memory) and
// returns an ORV status; a success leaves the text as it was. Nothing throws.
#pragma once

#include "orv/field/orv_field.h"
#include "orv/os/status.h"

#include <cstdint>
#include <memory>

namespace orv {

class COrvStatement;

using ProgressCallback = int (*)(void* argument);

class COrvDatabase {
public:
    virtual ~COrvDatabase();
    COrvDatabase(const COrvDatabase&) = delete;
    COrvDatabase& operator=(const COrvDatabase&) = delete;

    virtual Status Open() = 0;
    virtual void Close() = 0;
    // Called every 1000 virtual-machine instructions of a running statement;
    // a non-zero answer interrupts it. Does nothing while closed.
    virtual void SetProgressHandler(ProgressCallback callback, void* argument) = 0;
    virtual bool IsLocal() const = 0;
    virtual const char* GetPath() const = 0;
    virtual std::unique_ptr<COrvStatement> NewStatement() = 0;
    // Bracket every step of a statement of this database.
    virtual void BeginStep() { busy_ = true; }
    virtual void EndStep() { busy_ = false; }

    // The text of the last failure, or null.
    const char* ErrorText() const { return errorText_; }
    bool IsBusy() const { return busy_; }

protected:
    COrvDatabase() = default;
    void SetErrorText(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    char* errorText_ = nullptr;
    bool busy_ = false;
};

class COrvStatement {
public:
    virtual ~COrvStatement();
    COrvStatement(const COrvStatement&) = delete;
    COrvStatement& operator=(const COrvStatement&) = delete;

    virtual bool IsOpen() const = 0;
    // Replaces any statement held by the first statement of `sql` (UTF-8).
    virtual Status Prepare(const char* sql) = 0;
    // Sets parameter `index` + 1 from the field `field` reads out of `bytes`.
    virtual Status Bind(int index, const OrvField& field, const std::uint8_t* bytes) = 0;
    // 0 a row is ready, 9 no more rows or interrupted, 5 duplicate key, any
    // other status an error.
    virtual Status Step() = 0;
    // Converts result column `index` of the current row into `buffer`.
    virtual Status GetColumn(int index, const OrvField& field, std::uint8_t* buffer) = 0;
    // Back to the start; the bindings are kept. Returns 0.
    virtual Status Reset() = 0;
    virtual void Finalize() = 0;

    const char* ErrorText() const { return errorText_; }
    int ParameterCount() const { return parameterCount_; }
    int ColumnCount() const { return columnCount_; }

protected:
    COrvStatement() = default;
    void SetErrorText(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int parameterCount_ = 0;
    int columnCount_ = 0;

private:
    char* errorText_ = nullptr;
};

} // namespace orv
