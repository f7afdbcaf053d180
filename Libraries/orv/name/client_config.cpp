/*
 * Turns the INI file into the process-wide execution flag and a server list.
 * ReadClientConfiguration picks the file name once and hands it to both readers, each of which
 * parses the file afresh and looks up its values through Section and Value. Missing sections,
 * missing keys and unparsable files all end in fallback texts, so neither reader reports an error.
 */
#include "orv/name/client_config.h"

#include "orv/name/config_file.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <optional>

namespace orv {
namespace {

using boost::property_tree::ptree;

constexpr const char* kDefaultClientPath = "\\\\";
constexpr std::uint16_t kDefaultPort = 1022;

std::atomic<bool> g_queryExecutionLocal{false};

// The whole file, or an empty configuration when it is missing or unreadable.
ptree ReadFile(const std::string& file) {
    ptree tree;
    try {
        boost::property_tree::ini_parser::read_ini(file, tree);
    } catch (const boost::property_tree::ptree_error&) {
        // Guarantees an empty tree after a failure, whatever the parser had stored by then.
        tree.clear();
    }
    return tree;
}

// A section by its exact name (names may hold dots, which a ptree path would split).
const ptree* Section(const ptree& tree, const std::string& name) {
    // The result points into the tree, so it is valid only while the caller keeps that tree.
    const auto found = tree.find(name);
    return found == tree.not_found() ? nullptr : &found->second;
}

std::string Value(const ptree* section, const char* key, const std::string& fallback) {
    if (section == nullptr)
        return fallback;
    const auto found = section->find(key);
    // A key that is present but empty yields the empty text, not the fallback.
    return found == section->not_found() ? fallback : found->second.data();
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    // Both texts must have ended: "TC" stops the loop without a mismatch but still differs from
    // "TCP".
    return i == a.size() && b[i] == '\0';
}

// Decimal digits up to 65535; anything else counts as 0.
std::uint16_t ReadPort(const std::string& text) {
    // Five digits cannot overflow the sum; 70000 passes here and becomes 0 at the range check
    // below.
    if (text.empty() || text.size() > 5)
        return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value > 0xFFFF ? 0 : static_cast<std::uint16_t>(value);
}

} // namespace

std::string ClientConfigFile() {
    std::string path = ConfigPath();
    return path.empty() ? kConfigFileName : path;
}

void ReadQueryExecution(const std::string& file) {
    const ptree tree = ReadFile(file);
    const std::string mode = Value(Section(tree, "client"), "queryexecution", "remote");
    g_queryExecutionLocal = !EqualsIgnoringCase(mode, "remote");
}

bool QueryExecutionLocal() {
    return g_queryExecutionLocal;
}

void ReadServerList(const std::string& file, Cserverinfolist& list) {
    const ptree tree = ReadFile(file);
    const std::string names = Value(Section(tree, "client"), "servers", "");
    list.Clear();
    std::size_t start = 0;
    // For "a,b" start runs 0, 2, 4 and the loop ends, as 4 is past the size 3.
    while (start <= names.size()) {
        std::size_t comma = names.find(',', start);
        if (comma == std::string::npos)
            comma = names.size();
        const std::string name = names.substr(start, comma - start);
        start = comma + 1;
        if (name.empty())
            continue;
        // A name without a section gives null here, so every value falls back: "a" becomes TCP
        // host "a" on port 1022.
        const ptree* section = Section(tree, name);
        if (!EqualsIgnoringCase(Value(section, "transport", "TCP"), "TCP"))
            continue;
        Cserverinfo server;
        server.name = name;
        server.clientpath = Value(section, "clientpath", kDefaultClientPath);
        server.host = Value(section, "server", name);
        server.transport = 1;
        const std::uint16_t port = ReadPort(Value(section, "port", ""));
        server.port = port == 0 ? kDefaultPort : port;
        // An empty value leaves the optional unset, which tells MapClientPath to send the full
        // client path unchanged.
        if (std::string serverpath = Value(section, "serverpath", ""); !serverpath.empty())
            server.serverpath = std::move(serverpath);
        list.Add(std::move(server));
    }
}

void ReadClientConfiguration() {
    const std::string file = ClientConfigFile();
    ReadQueryExecution(file);
    ReadServerList(file, ServerInfoList());
}

} // namespace orv
