/*
 * Extends the program copy with all it needs to serve: certificates, a style sheet and a fake
 * runtime that writes a log. SetUp makes the files, ServingIni names them in the ini text, and the
 * test writes that text before StartDaemon. Curl and Openssl then act as clients, while the
 * runtime log shows what arrived behind the daemon. StopDaemon ends the run and gives the exit
 * code.
 */
#include "support/dorvex_serving.h"

#include "support/runtime_test_env.h"

#include <csignal>
#include <fstream>

void DorvexServing::SetUp() {
    // The base class goes first because it creates dir_, where all the files below are put.
    DorvexCopy::SetUp();
    const std::string dir = dir_.string();
    ASSERT_TRUE(MakeTestServerFiles(dir, kKeyPassword, files_));
    std::ofstream(dir_ / "copy.xsl", std::ios::binary) << kCopySheet;
    runtime_log_ = dir + "/runtime.log";
}

std::string DorvexServing::ServingIni(const std::string& server_lines,
                                      const std::string& hub_lines) const {
    // HighPortsIni ends inside [Server], so the certificate keys and server_lines have to come
    // before the [Merovane] heading to count as [Server] keys.
    return HighPortsIni(hub_lines) + "CertFile=" + files_.leaf.cert + "\r\nKeyFile=" + files_.encrypted_key +
           "\r\nParamFile=" + files_.dh + "\r\nKeyPassword=" + kKeyPassword + "\r\n" +
           server_lines + "[Merovane]\r\nMerovanePath=" + MEROVANE_TEST_HELPER_DIR +
           "/fake_runtime VOZE=1 QZPASS=secret M0\r\nXslScriptPath=copy.xsl\r\n"
           "MinSessions=0\r\nIdleSessions=0\r\nMaxSessions=4\r\n";
}

bool DorvexServing::StartDaemon(ChildProcess& daemon, const std::vector<std::string>& env) {
    std::vector<std::string> all = {"FAKE_RUNTIME_LOG=" + runtime_log_, "FAKE_RUNTIME_LOG_TEXT=1"};
    all.insert(all.end(), env.begin(), env.end());
    if (!daemon.Start({program_, "-d"}, all))
        return false;
    // Waiting for the start message keeps a test from connecting too early. False can also mean
    // that the child was started but did not print it within the limit.
    return daemon.WaitForOutput(kDaemonStarted, 30000);
}

int DorvexServing::StopDaemon(ChildProcess& daemon) {
    daemon.Signal(SIGINT);
    return daemon.Wait(30000);
}

std::vector<std::string> DorvexServing::RuntimeLog() const {
    std::vector<std::string> lines;
    std::ifstream in(runtime_log_);
    // The text up to the first space is cut off: "4711 begin x" becomes "begin x". Without a
    // space, find gives npos, adding 1 wraps to 0, and the whole line is kept.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
}

bool DorvexServing::WaitForRuntimeLog(const std::string& start) const {
    // Each try reads the log from its start, so a line written before the call counts as well. A
    // log that does not exist yet has no lines, so waiting can begin before the runtime has
    // started.
    return WaitUntil(
        [&] {
            for (const std::string& line : RuntimeLog())
                if (line.rfind(start, 0) == 0)
                    return true;
            return false;
        },
        30000);
}

int DorvexServing::Curl(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--cacert", files_.ca.cert};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, out);
}

int DorvexServing::Openssl(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, out);
}

std::string DorvexServing::Url(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(TestDaemonPort());
}
