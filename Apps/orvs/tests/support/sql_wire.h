// Hand-made SQL requests and a plain reading of their replies for the session
// tests. Written from the byte layouts directly (not through the protocol
// encoders) so that the tests check the server's encoders too.
#pragma once

#include "support/record_wire.h" // StatusOf, Failure
#include "support/session_harness.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace orvstest {

// One SQL wire value: type 0 NULL, 1 text, 2 blob, 3 integer, 4 double.
struct SqlWire {
    std::uint16_t type = 0;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string bytes; // text or blob

    static SqlWire Null() { return {}; }
    static SqlWire Text(std::string text) { return {1, 0, 0.0, std::move(text)}; }
    static SqlWire Blob(std::string bytes) { return {2, 0, 0.0, std::move(bytes)}; }
    static SqlWire Int(std::int64_t v) { return {3, v, 0.0, {}}; }
    static SqlWire Real(double v) { return {4, 0, v, {}}; }

    friend bool operator==(const SqlWire&, const SqlWire&) = default;
};
std::ostream& operator<<(std::ostream& out, const SqlWire& v);
Bytes SqlWireBytes(const SqlWire& v);

// Requests (payloads, opcode first).
Bytes DbOpenRequest(std::uint16_t database, const std::string& path);
Bytes DbCloseRequest(std::uint16_t database);
Bytes DbInterruptRequest(std::uint16_t database);
Bytes StmtOpenRequest(std::uint16_t database, std::uint16_t statement, const std::string& sql);
Bytes StmtCloseRequest(std::uint16_t statement);
// StmtRun: the handle, then the items as given.
Bytes StmtRunRequest(std::uint16_t statement, const Bytes& items);
// Items.
Bytes BindItem(std::uint16_t index, const SqlWire& value);
Bytes ResetItem();
Bytes RunItem();

// A StmtRun frame: a row (status 401 or 0, then its values), or the end of
// the batch (9 alone, or a failure with its text when one is sent).
struct RowFrame {
    std::uint32_t status = 0;
    std::vector<SqlWire> values;
    bool hasText = false;
    std::string text;
};
// `ok` is false when the bytes do not match the layout exactly.
RowFrame ParseRowFrame(const Bytes& payload, bool* ok = nullptr);
// The statuses of the frames of an answer.
std::vector<std::uint32_t> Statuses(const std::vector<Bytes>& frames);

// The reply of StmtOpen on success: status 0, u16 parameters, u16 columns.
Bytes StmtOpenReply(std::uint16_t parameters, std::uint16_t columns);

} // namespace orvstest
