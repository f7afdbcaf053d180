#include "daemon_config.h"
#include "daemon_core.h"
#include "daemon_hooks.h"
#include "daemon_pool.h"
#include "daemon_request.h"
#include "request_stylesheet.h"

#include "platform/process.h"

#include "support/runtime_test_env.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

// The document's text, then @pad characters made with an EXSLT function.
constexpr char kTextSheet[] = R"xsl(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:str="http://exslt.org/strings" extension-element-prefixes="str">
  <xsl:output method="text"/>
  <xsl:template match="/"><xsl:value-of select="."/><xsl:if test="/*/@pad"><xsl:value-of
      select="str:padding(/*/@pad, 'p')"/></xsl:if></xsl:template>
</xsl:stylesheet>)xsl";

class Request : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        copy_sheet_ = Write("copy.xsl", kCopySheet);
        text_sheet_ = Write("text.xsl", kTextSheet);
        g_xsl_script_path = copy_sheet_;
        g_forward_mode = false;
        g_daemon_hooks = {};
        g_stop_requested = false;
    }
    void TearDown() override {
        g_daemon_hooks = {};
        g_stop_requested = false;
        g_forward_mode = false;
        RuntimeTest::TearDown();
    }

    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    int Process(const std::string& text, std::string& response, int company = 1,
                const char* source = "LOCAL") {
        CDaemonCore core;
        return core.process_daemon_request(text.c_str(), response, company, source);
    }

    std::string copy_sheet_;
    std::string text_sheet_;
};

constexpr std::uint16_t kError = 1;
constexpr std::uint16_t kWarning = 2;

TEST_F(Request, RoundTripReturnsTheRuntimeReply) {
    std::string response;
    EXPECT_EQ(Process(R"(<request xmlns="urn:skarvel" token="t1"/>)", response), 200);
    // The style sheet's output ends with a line feed.
    const std::string text = "<request xmlns=\"urn:skarvel\" token=\"t1\"/>\n";
    // One chunk: the source line, the text and the end marker.
    const std::size_t chunk = std::strlen("<!--SOURCE=LOCAL-->\r\n") + text.size() + 12;
    EXPECT_EQ(response, "<echo company=\"1\" source=\"LOCAL\" token=\"t1\" chunks=\"" +
                            std::to_string(chunk) + "\" bytes=\"" + std::to_string(text.size()) +
                            "\"/>");
    // A web client without a source gets no source line; the process is reused.
    const std::uint32_t pid = SlotPids()[0];
    response.clear();
    EXPECT_EQ(Process(R"(<x token="t2"/>)", response, 1, nullptr), 200);
    EXPECT_NE(response.find("source=\"\" token=\"t2\" chunks=\"28\""), std::string::npos)
        << response;
    EXPECT_EQ(SlotPids()[0], pid);
    EXPECT_TRUE(events_.empty());
}

TEST_F(Request, RequestsTravelInChunksCutAfterLineFeeds) {
    g_xsl_script_path = text_sheet_;
    std::string lines;
    for (int i = 0; i < 50; ++i)
        lines += std::string(99, 'x') + "\n"; // 5000 bytes
    struct Case {
        std::string document;
        const char* source;
        const char* chunks;
        std::size_t bytes;
    };
    const Case cases[] = {
        // The first chunk ends after the last line feed within 4096 bytes
        // (source line included); the rest carries the end marker.
        {"<r>" + lines + "</r>", "LOCAL", "4021,1012", 5000},
        // Fewer than 12 bytes of room left: the end marker travels alone.
        {"<r pad=\"4070\"/>", "LOCAL", "4091,12", 4070},
        // No line feed: full 4096-byte chunks.
        {"<r pad=\"9000\"/>", nullptr, "4096,4096,820", 9000},
        // Nothing to send: the source line and the end marker.
        {"<r/>", "LOCAL", "33", 0},
    };
    for (const Case& c : cases) {
        std::string response;
        EXPECT_EQ(Process(c.document, response, 1, c.source), 200);
        EXPECT_NE(response.find("chunks=\"" + std::string(c.chunks) + "\" bytes=\"" +
                                std::to_string(c.bytes) + "\""),
                  std::string::npos)
            << response;
    }
}

TEST_F(Request, LargeRepliesAndSplitMarkers) {
    std::string response;
    EXPECT_EQ(Process(R"(<request mode="big" size="100000"/>)", response), 200);
    ASSERT_EQ(response.size(), 100000u);
    EXPECT_EQ(response.rfind("line 0", 0), 0u);
    EXPECT_EQ(response.find("<!--EOF-->"), std::string::npos);

    // A marker that arrives in two reads is not one: it stays in the reply.
    response.clear();
    EXPECT_EQ(Process(R"(<request mode="split"/>)", response), 200);
    EXPECT_EQ(response, "split<!--EOF-->\r\n");
    // The process is still in step for the next request.
    response.clear();
    EXPECT_EQ(Process(R"(<request token="after"/>)", response), 200);
    EXPECT_NE(response.find("token=\"after\""), std::string::npos);
}

TEST_F(Request, ARuntimeThatExitsGives500AndIsReplaced) {
    std::string response;
    EXPECT_EQ(Process(R"(<request mode="exit"/>)", response), 500);
    ASSERT_NE(g_daemon_slots[0], nullptr);
    const std::uint32_t pid = g_daemon_slots[0]->process_id;
    EXPECT_TRUE(g_daemon_slots[0]->dead);
    EXPECT_TRUE(HasEvent(kError, "Could not peek response from Skarvel [" + std::to_string(pid) +
                                     "] with error 109"));
    response.clear();
    EXPECT_EQ(Process(R"(<request token="next"/>)", response), 200);
    EXPECT_NE(g_daemon_slots[0]->process_id, pid); // the dead one's slot was reused
    EXPECT_NE(response.find("token=\"next\""), std::string::npos);
    EXPECT_TRUE(WaitGone(pid));
}

TEST_F(Request, NoProcessWithinTimeoutGives503) {
    Pool(0, 0, 1);
    g_timeout = 1;
    CDaemonSlot* held = acquire_daemon_process(1, false);
    ASSERT_NE(held, nullptr);
    std::string response;
    const std::uint32_t before = tick_;
    EXPECT_EQ(Process(R"(<request/>)", response), 503);
    EXPECT_GE(tick_ - before, 1000u);
    EXPECT_LT(tick_ - before, 1300u);
    EXPECT_TRUE(HasEvent(kError, "Could not obtain a Skarvel within 1 seconds"));

    // In SHUTDOWN mode: 503 at once and nothing logged.
    events_.clear();
    g_shutdown_mode = true;
    EXPECT_EQ(Process(R"(<request/>)", response), 503);
    EXPECT_TRUE(events_.empty());
    g_shutdown_mode = false;
    held->busy = false;
}

TEST_F(Request, StopDuringAnExchangeAbortsWithQAndRetiresTheProcess) {
    std::string response;
    int status = 0;
    std::thread request([&] { status = Process(R"(<request mode="hang"/>)", response); });
    ASSERT_TRUE(WaitForLog(0, "chunk ", true)) << Log().size();
    const std::uint32_t pid = SlotPids()[0];
    g_stop_requested = true;
    request.join();
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(HasEvent(kWarning, "Aborting Skarvel request due to service stopping"));
    EXPECT_TRUE(WaitForLog(pid, "quit"));
    // Its late answer must not reach anybody: the process is not used again.
    ASSERT_NE(g_daemon_slots[0], nullptr);
    EXPECT_TRUE(g_daemon_slots[0]->dead);
    g_stop_requested = false;
    response.clear();
    EXPECT_EQ(Process(R"(<request token="fresh"/>)", response), 200);
    EXPECT_EQ(response.find("aborted"), std::string::npos);
    EXPECT_NE(response.find("token=\"fresh\""), std::string::npos);
}

// An exchange waiting on a runtime that does not answer holds its process
// only: another request still times out on its own clock, and a stop ends the
// waiting exchange.
TEST_F(Request, WhileAnExchangeWaitsOthersTimeOutAndAStopEndsIt) {
    Pool(0, 0, 1);
    g_timeout = 1;
    std::string response;
    int status = 0;
    std::thread request([&] { status = Process(R"(<request mode="hang"/>)", response); });
    ASSERT_TRUE(WaitForLog(0, "chunk ", true));
    std::string other;
    const std::uint32_t before = tick_;
    EXPECT_EQ(Process(R"(<request token="other"/>)", other), 503);
    EXPECT_GE(tick_ - before, 1000u);
    EXPECT_TRUE(HasEvent(kError, "Could not obtain a Skarvel within 1 seconds"));
    g_stop_requested = true;
    request.join();
    g_stop_requested = false;
    EXPECT_EQ(status, 503);
    EXPECT_TRUE(response.empty()) << response;
}

TEST_F(Request, PauseSendsQButAwaitsTheReplyAndAGuidIsNeverAborted) {
    std::string response;
    int status = 0;
    std::thread request([&] { status = Process(R"(<request mode="hang"/>)", response); });
    ASSERT_TRUE(WaitForLog(0, "chunk ", true));
    g_shutdown_mode = true;
    request.join();
    g_shutdown_mode = false;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(response, "<aborted/>");
    EXPECT_TRUE(HasEvent(kWarning, "Aborting Skarvel request due to service pausing"));

    // With a guid the reply is awaited even when a stop is requested.
    events_.clear();
    response.clear();
    g_stop_requested = true;
    EXPECT_EQ(
        Process(R"(<request xmlns="urn:skarvel" guid="g1" mode="slow" delay="100"/>)", response),
        200);
    EXPECT_NE(response.find("<echo"), std::string::npos);
    EXPECT_TRUE(events_.empty());
}

TEST_F(Request, TheCompanyReachesTheRuntime) {
    std::string response;
    EXPECT_EQ(Process(R"(<request/>)", response, 7), 200);
    EXPECT_EQ(response.rfind("<echo company=\"7\"", 0), 0u) << response;
    EXPECT_EQ(g_daemon_slots[0]->company, 7);
}

TEST_F(Request, UnreadableRequestsGive400) {
    std::string response;
    EXPECT_EQ(Process("<request><unclosed></request>", response), 400);
    EXPECT_EQ(Process("", response), 400);
    EXPECT_TRUE(HasEvent(kError, "Could not parse request XML data"));
    for (CDaemonSlot* slot : g_daemon_slots)
        EXPECT_EQ(slot, nullptr);
}

TEST_F(Request, ASourceLineThatCannotFitTheFirstChunkIsRefused) {
    std::string response;
    const std::string fits(4096 - 11 - 5 - 12, 's');
    EXPECT_EQ(Process("<r/>", response, 1, fits.c_str()), 200);
    const std::string too_long = fits + "s";
    response.clear();
    EXPECT_EQ(Process("<r/>", response, 1, too_long.c_str()), 400);
    EXPECT_TRUE(response.empty());
}

TEST_F(Request, ExternalEntitiesAreNotExpanded) {
    const std::string secret = Write("secret.txt", "TOPSECRET");
    const std::string dtd =
        Write("evil.dtd", "<!ENTITY leak \"FROMDTD\"><!ENTITY file SYSTEM \"" + secret + "\">");
    const std::string documents[] = {
        "<!DOCTYPE request [<!ENTITY x SYSTEM \"file://" + secret +
            "\"><!ENTITY y \"inside\">]><request mode=\"mirror\">&y;&x;</request>",
        "<!DOCTYPE request [<!ENTITY % p SYSTEM \"" + dtd +
            "\"> %p; <!ENTITY y \"inside\">]><request mode=\"mirror\">&y;</request>",
        "<!DOCTYPE request SYSTEM \"" + dtd +
            "\"><request mode=\"mirror\"><![CDATA[inside]]></request>",
    };
    for (const std::string& document : documents) {
        std::string response;
        const int status = Process(document, response);
        EXPECT_TRUE(status == 200 || status == 400) << status;
        EXPECT_EQ(response.find("TOPSECRET"), std::string::npos) << response;
        EXPECT_EQ(response.find("FROMDTD"), std::string::npos) << response;
        if (status == 200) {
            // Internal entities are still substituted.
            EXPECT_NE(response.find("inside"), std::string::npos) << response;
        }
    }
}

// A document with `names` element names of its own below a root that carries
// the token.
std::string DocumentWithNames(const std::string& token, int names) {
    std::string text = "<request xmlns=\"urn:skarvel\" token=\"" + token + "\">";
    for (int i = 0; i < names; ++i)
        text += "<n" + token + "_" + std::to_string(i) + " v=\"" + std::to_string(i) + "\"/>";
    return text + "</request>";
}

// Whether a parsed document reads as DocumentWithNames(token, names) made it.
bool ReadsAs(xmlDocPtr doc, const std::string& token, int names) {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root || std::strcmp(reinterpret_cast<const char*>(root->name), "request") != 0)
        return false;
    xmlChar* value = xmlGetProp(root, reinterpret_cast<const xmlChar*>("token"));
    const bool token_ok = value && token == reinterpret_cast<const char*>(value);
    xmlFree(value);
    int i = 0;
    for (xmlNodePtr child = root->children; child; child = child->next, ++i) {
        const std::string name = "n" + token + "_" + std::to_string(i);
        if (name != reinterpret_cast<const char*>(child->name))
            return false;
    }
    return token_ok && i == names;
}

// Outside documents are parsed with a parser context each thread keeps, and
// made anew when its dictionary has grown; the documents share no dictionary
// with it, so they outlive it whole and are freed on any thread.
TEST_F(Request, OutsideDocumentsOutliveTheParserContextThatReadThem) {
    const std::string first_text = DocumentWithNames("first", 3);
    xmlDocPtr first = parse_untrusted_xml(first_text.data(), first_text.size());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->dict, nullptr);
    // Enough new names to have the context made anew, a malformed document
    // in between, then a good one again.
    for (int round = 0; round < 3; ++round) {
        const std::string text = DocumentWithNames("r" + std::to_string(round), 3000);
        xmlDocPtr doc = parse_untrusted_xml(text.data(), text.size());
        ASSERT_NE(doc, nullptr);
        EXPECT_TRUE(ReadsAs(doc, "r" + std::to_string(round), 3000));
        xmlFreeDoc(doc);
        const char broken[] = "<request><n></request>";
        EXPECT_EQ(parse_untrusted_xml(broken, sizeof broken - 1), nullptr);
    }
    EXPECT_TRUE(ReadsAs(first, "first", 3));

    // Nothing of one document's declarations reaches the next one the kept
    // context parses.
    const char declaring[] = "<!DOCTYPE request [<!ENTITY e 'expanded'>]><request>&e;</request>";
    xmlDocPtr with_entity = parse_untrusted_xml(declaring, sizeof declaring - 1);
    ASSERT_NE(with_entity, nullptr);
    xmlChar* content = xmlNodeGetContent(xmlDocGetRootElement(with_entity));
    EXPECT_STREQ(reinterpret_cast<const char*>(content), "expanded");
    xmlFree(content);
    xmlFreeDoc(with_entity);
    const char using_entity[] = "<request>&e;</request>";
    EXPECT_EQ(parse_untrusted_xml(using_entity, sizeof using_entity - 1), nullptr);

    // Threads parse side by side (each context made anew every few
    // documents); the documents are checked and freed on this thread.
    constexpr int kThreads = 4;
    constexpr int kEach = 12;
    std::vector<std::vector<xmlDocPtr>> parsed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&parsed, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = DocumentWithNames(
                    std::string("t") + std::to_string(t) + "x" + std::to_string(i), 1500);
                parsed[t].push_back(parse_untrusted_xml(text.data(), text.size()));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            xmlDocPtr doc = parsed[t][i];
            ASSERT_NE(doc, nullptr);
            EXPECT_TRUE(ReadsAs(doc, "t" + std::to_string(t) + "x" + std::to_string(i), 1500));
            xmlFreeDoc(doc);
        }
    }
    xmlFreeDoc(first);
}

TEST_F(Request, ConcurrentRequestsEachGetTheirOwnReply) {
    Pool(0, 0, 4);
    // Every thread's sleeps pass the test's clock on: a generous timeout.
    g_timeout = 100000;
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string token = std::to_string(t) + "-" + std::to_string(i);
                std::string response;
                const int status = Process("<request token=\"" + token + "\" mode=\"" +
                                               (i % 2 ? "slow" : "echo") + "\" delay=\"5\"/>",
                                           response);
                if (status != 200 ||
                    response.find("token=\"" + token + "\"") == std::string::npos ||
                    response.find("<echo", 1) != std::string::npos)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(Request, ValidationOfRepliesThatAreWanted) {
    struct Case {
        const char* mode;
        int status;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"echo", 204, {}}, // another root passes
        {"error", 400, {"first", "second"}},
        {"error-grandchild", 400, {"nested"}},
        {"error-deep", 204, {}},
        // The runtime's text cannot start a log line of its own.
        {"error-lines", 400, {"two\\nlines\\tand a tab"}},
        {"nonxml", 500, {}},
    };
    for (const Case& c : cases) {
        events_.clear();
        std::string response;
        EXPECT_EQ(
            Process(std::string("<request xmlns=\"urn:dorvex\" discard-response=\"V\" mode=\"") +
                        c.mode + "\"/>",
                    response),
            c.status)
            << c.mode;
        for (const std::string& e : c.errors)
            EXPECT_TRUE(HasEvent(kError, "Response validation failed with error " + e)) << e;
        if (c.status == 500) {
            EXPECT_TRUE(HasEvent(kError, "Could not parse response XML data"));
        }
    }
    // "Y" discards without validation; a third namespace ignores the attribute.
    std::string response;
    EXPECT_EQ(
        Process(R"(<request xmlns="urn:skarvel" discard-response="Y" mode="nonxml"/>)", response),
        204);
    EXPECT_EQ(Process(R"(<request xmlns="urn:other" discard-response="Y"/>)", response), 200);
}

TEST_F(Request, CmdStartsTheRuntimeWithTheTextAsOneArgument) {
    std::string response;
    EXPECT_EQ(
        Process(
            R"(<request xmlns="urn:skarvel"><cmd>M1 "x y" QZPASS=z</cmd><cmd>M2</cmd></request>)",
            response, 3),
        200);
    EXPECT_TRUE(response.empty());
    const std::string program = std::string(MEROVANE_TEST_HELPER_DIR) + "/fake_runtime";
    const std::string first = "start " + program + "|VOZE=3|QZPASS=secret|M1 \"x y\" QZPASS=z";
    const std::string second = "start " + program + "|VOZE=3|QZPASS=secret|M2";
    EXPECT_TRUE(WaitForLog(0, first));
    EXPECT_TRUE(WaitForLog(0, second));
    // Nobody waits for them, yet they leave no zombies behind.
    for (const std::string& line : {first, second}) {
        EXPECT_EQ(LogPids(line).size(), 1u) << line;
        for (std::uint32_t pid : LogPids(line))
            EXPECT_TRUE(WaitGone(pid)) << line;
    }
    for (CDaemonSlot* slot : g_daemon_slots)
        EXPECT_EQ(slot, nullptr); // no pooled process was involved

    // From another source the element is ignored and the runtime serves it.
    response.clear();
    EXPECT_EQ(Process(R"(<request xmlns="urn:skarvel" token="o"><cmd>M1</cmd></request>)", response,
                      3, "ONLINE"),
              200);
    EXPECT_NE(response.find("token=\"o\""), std::string::npos);

    // A program that cannot start: 500 with its message.
    g_runtime_command = "/nonexistent/VW61.exe VOZE=1 M0";
    EXPECT_EQ(Process(R"(<request xmlns="urn:skarvel"><cmd>M1</cmd></request>)", response), 500);
    EXPECT_TRUE(HasEvent(kError, "Could not start Merovane process with error 2"));
}

TEST_F(Request, StyleSheetFailures) {
    std::string response;
    g_xsl_script_path = (dir_ / "missing.xsl").string();
    EXPECT_EQ(Process("<request/>", response), 503);
    EXPECT_TRUE(HasEventStarting(kError, "Could not load transformation script " +
                                             g_xsl_script_path + " with error "));
    g_xsl_script_path = Write("plain.xsl", "<not-a-style-sheet/>");
    EXPECT_EQ(Process("<request/>", response), 503);
    EXPECT_TRUE(
        HasEventStarting(kError, "Could not parse transformation script " + g_xsl_script_path));
    g_xsl_script_path = Write("stop.xsl", R"(<xsl:stylesheet version="1.0"
        xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
      <xsl:template match="/"><xsl:message terminate="yes">no</xsl:message></xsl:template>
    </xsl:stylesheet>)");
    EXPECT_EQ(Process("<request/>", response), 400);
    EXPECT_TRUE(HasEvent(kError, "Could not transform request into Skarvel format"));
}

// A style sheet whose output is a request with the given token.
std::string TokenSheet(const std::string& token) {
    return R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/"><request token=")" +
           token + R"("/></xsl:template>
</xsl:stylesheet>)";
}

TEST_F(Request, TheKeptStyleSheetFollowsItsFile) {
    namespace fs = std::filesystem;
    auto token_of = [&] {
        std::string response;
        const int status = Process("<request/>", response);
        const auto at = response.find("token=\"");
        return std::to_string(status) + " " +
               (at == std::string::npos ? response : response.substr(at + 7, 3));
    };
    // A file written long ago is compiled once and kept.
    g_xsl_script_path = Write("kept.xsl", TokenSheet("one"));
    fs::last_write_time(g_xsl_script_path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const RequestStylesheet first = request_stylesheet();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(request_stylesheet(), first);
    EXPECT_EQ(token_of(), "200 one");
    EXPECT_EQ(request_stylesheet(), first);

    // Written again with the same size: the next request has the new one, and
    // so has a request after a second write within the same moment.
    Write("kept.xsl", TokenSheet("two"));
    EXPECT_NE(request_stylesheet(), first);
    EXPECT_EQ(token_of(), "200 two");
    Write("kept.xsl", TokenSheet("six"));
    EXPECT_EQ(token_of(), "200 six");

    // Gone: every request says so at once, with the load message.
    fs::remove(g_xsl_script_path);
    EXPECT_EQ(token_of(), "503 ");
    EXPECT_EQ(token_of(), "503 ");
    const std::string load = "Could not load transformation script " + g_xsl_script_path;
    int loads = 0;
    for (const RecordedEvent& e : events_)
        loads += e.type == kError && e.message.rfind(load + " with error ", 0) == 0;
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(request_stylesheet(), nullptr);

    // Broken, then mended.
    Write("kept.xsl", "<not-a-style-sheet/>");
    EXPECT_EQ(token_of(), "503 ");
    EXPECT_TRUE(
        HasEventStarting(kError, "Could not parse transformation script " + g_xsl_script_path));
    Write("kept.xsl", TokenSheet("ten"));
    EXPECT_EQ(token_of(), "200 ten");
    // Another file named by the setting is another style sheet.
    g_xsl_script_path = copy_sheet_;
    std::string response;
    EXPECT_EQ(Process(R"(<request token="own"/>)", response), 200);
    EXPECT_NE(response.find("token=\"own\""), std::string::npos) << response;
    EXPECT_EQ(CountEvents(kError, "Could not transform request into Skarvel format"), 0);
}

TEST_F(Request, ForwardModeAndHooks) {
    g_forward_mode = true;
    g_runtime_command = "http://127.0.0.1:9/";
    std::string seen_url;
    g_daemon_hooks.post_to_daemon = [&](const std::string& url, const std::string& text,
                                        std::string* reply) {
        seen_url = url;
        *reply += "forwarded:" + text;
        return 202;
    };
    std::string response;
    EXPECT_EQ(Process(R"(<request discard-response="V"/>)", response), 202);
    EXPECT_EQ(seen_url, "http://127.0.0.1:9/");
    EXPECT_EQ(response, R"(forwarded:<request discard-response="V"/>)");

    // A request the store has dealt with goes straight to the end.
    g_forward_mode = false;
    g_runtime_command = Template(1);
    g_daemon_hooks.record_request_guid = [](const std::string& guid, int& status,
                                            std::string& reply, bool, const char*) {
        status = 200;
        reply = "stored " + guid;
        return guid == "abc";
    };
    bool finished = false;
    g_daemon_hooks.finish_request_guid = [&](const std::string& guid, int& status, std::string&,
                                             bool, const char* source, const char*, bool sent) {
        finished = guid == "new" && status == 200 && std::string(source) == "LOCAL" && sent;
    };
    response.clear();
    EXPECT_EQ(Process(R"(<request xmlns="urn:skarvel" guid="abc"/>)", response), 200);
    EXPECT_EQ(response, "stored abc");
    EXPECT_FALSE(finished);
    response.clear();
    EXPECT_EQ(Process(R"(<request xmlns="urn:skarvel" guid="new"/>)", response), 200);
    EXPECT_TRUE(finished);

    // An update-check element is dealt with by the check; discarded, the
    // status stays 204.
    int checks = 0;
    g_daemon_hooks.check_for_update = [&](int status) {
        ++checks;
        return status == 200 || status == 204 ? 404 : 500;
    };
    response.clear();
    EXPECT_EQ(
        Process(R"(<request xmlns="urn:skarvel"><update-check/></request>)", response, 1, "ONLINE"),
        404);
    EXPECT_EQ(
        Process(R"(<request xmlns="urn:skarvel" discard-response="Y"><update-check/></request>)",
                response),
        204);
    EXPECT_EQ(checks, 2);
    // Not from a web client without a source: the runtime serves it.
    EXPECT_EQ(
        Process(R"(<request xmlns="urn:skarvel"><update-check/></request>)", response, 1, nullptr),
        200);
    EXPECT_EQ(checks, 2);
}

TEST_F(Request, BelowNormalPriorityWhileServing) {
    std::string response;
    std::thread request([&] {
        Process(R"(<request xmlns="urn:skarvel" priority="below-normal" mode="slow" delay="300"/>)",
                response);
    });
    ASSERT_TRUE(WaitForLog(0, "chunk ", true));
    const std::uint32_t pid = SlotPids()[0];
    EXPECT_EQ(platform::get_priority_class(pid), platform::BELOW_NORMAL_PRIORITY_CLASS);
    request.join();
    EXPECT_NE(response.find("<echo"), std::string::npos);
    // Put back when the system allows raising it again.
    const std::uint32_t after = platform::get_priority_class(pid);
    EXPECT_TRUE(after == platform::NORMAL_PRIORITY_CLASS ||
                after == platform::BELOW_NORMAL_PRIORITY_CLASS);
}

} // namespace
