// Instances of the XML libraries. Built without sanitizers (the instances
// beyond the linked one load only there), in every build.
#include "xml_instances.h"

#include <gtest/gtest.h>

#include <libxml/xmlmemory.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kWrapSheet[] = R"(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/"><copied><xsl:copy-of select="*"/></copied></xsl:template>
</xsl:stylesheet>)";

constexpr char kStopSheet[] = R"(<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><out><xsl:message terminate="yes">stop</xsl:message></out></xsl:template>
</xsl:stylesheet>)";

constexpr int kUntrusted = XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NODICT;

class XmlInstances : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new fs::path(fs::temp_directory_path() /
                               ("xml_instances_" + std::to_string(::getpid())));
        fs::create_directories(*folder_);
        std::ofstream(*folder_ / "wrap.xsl") << kWrapSheet;
        std::ofstream(*folder_ / "stop.xsl") << kStopSheet;
        std::ofstream(*folder_ / "secret.txt") << "SECRET";
        // The program's lowest free thread key before and after the first
        // further instance loaded and worked on a thread of its own (the
        // libraries take a key for their per-thread state then); the linked
        // instance has taken its own already.
        std::thread([] { Transform(base_xml_instance(), "<a/>"); }).join();
        free_key_before_ = LowestFreeKey();
        if (CXmlInstance* first = load_xml_instance()) {
            std::thread([first] { Transform(*first, "<a/>"); }).join();
            free_key_after_ = LowestFreeKey();
        }
        // Every instance that may load, loaded.
        while (load_xml_instance()) {
        }
    }

    static pthread_key_t LowestFreeKey() {
        pthread_key_t key{};
        EXPECT_EQ(pthread_key_create(&key, nullptr), 0);
        pthread_key_delete(key);
        return key;
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*folder_, ec);
        delete folder_;
    }

    static std::string Path(const char* name) { return (*folder_ / name).string(); }

    // A style sheet of the folder compiled by an instance (kept per instance
    // and name, freed by that instance at the end).
    static xsltStylesheetPtr Sheet(CXmlInstance& instance, const char* name = "wrap.xsl") {
        struct SheetFree {
            decltype(&xsltFreeStylesheet) free = nullptr;
            void operator()(xsltStylesheetPtr sheet) const { free(sheet); }
        };
        static std::map<std::pair<std::size_t, std::string>,
                        std::unique_ptr<xsltStylesheet, SheetFree>>
            sheets;
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        auto& sheet = sheets[{instance.index(), name}];
        if (!sheet) {
            const XmlLibrary& lib = instance.library();
            xmlDocPtr doc = lib.read_file(Path(name).c_str(), nullptr, 0);
            sheet = {lib.parse_stylesheet_doc(doc), SheetFree{lib.free_stylesheet}};
        }
        return sheet.get();
    }

    // text through a style sheet in the instance as a request goes (the
    // linked instance is given the text parsed by the linked library); the
    // instance's work lock is held by the caller, or by nobody.
    static RequestTransform TransformText(CXmlInstance& instance, const std::string& text,
                                          std::string& out, const char* sheet = "wrap.xsl") {
        xmlDocPtr parsed = nullptr;
        if (instance.index() == 0) {
            const RefuseExternalLoads refuse; // as the daemon parses a request
            parsed = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                   kUntrusted);
        }
        const RequestTransform outcome = transform_in_instance(
            instance, Sheet(instance, sheet), parsed, text.data(), text.size(), kUntrusted, out);
        xmlFreeDoc(parsed);
        return outcome;
    }

    // text through the wrapping style sheet; "" on a failure.
    static std::string Transform(CXmlInstance& instance, const std::string& text) {
        std::string out;
        return TransformText(instance, text, out) == RequestTransform::Done ? out : "";
    }

    static fs::path* folder_;
    static pthread_key_t free_key_before_;
    static pthread_key_t free_key_after_;
};

fs::path* XmlInstances::folder_ = nullptr;
pthread_key_t XmlInstances::free_key_before_ = 0;
pthread_key_t XmlInstances::free_key_after_ = 0;

TEST_F(XmlInstances, UpToOnePerProcessorLoadEachACopyOfItsOwn) {
    const std::size_t limit = xml_instance_limit();
    EXPECT_EQ(limit, std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                           kMaxXmlInstances));
    ASSERT_EQ(xml_instance_count(), limit);
    EXPECT_EQ(load_xml_instance(), nullptr); // at the limit
    EXPECT_EQ(xml_instance(limit), nullptr);
    EXPECT_EQ(xml_instance(0), &base_xml_instance());
    EXPECT_EQ(base_xml_instance().library().read_memory, &xmlReadMemory);
    for (std::size_t i = 1; i < limit; ++i) {
        CXmlInstance* instance = xml_instance(i);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->index(), i);
        EXPECT_NE(instance->library().read_memory, &xmlReadMemory);
        EXPECT_NE(instance->library().read_memory, xml_instance(i - 1)->library().read_memory);
    }
}

// An instance has a C library of its own, but its thread keys must come from
// the program's: keys of two tables would share the threads' slots.
TEST_F(XmlInstances, InstancesTakeTheirThreadKeysFromTheProgram) {
    if (xml_instance_count() < 2)
        GTEST_SKIP() << "one processor: no instance beyond the linked one";
    EXPECT_NE(free_key_after_, free_key_before_);
}

// A thread that used every instance ends with the program's own per-thread
// values intact and their destructors run on them.
TEST_F(XmlInstances, ThreadsThatUsedInstancesEndWithTheProgramsValuesIntact) {
    static std::atomic<int> destroyed{0};
    static std::atomic<int> wrong{0};
    static int mark = 0;
    pthread_key_t key{};
    ASSERT_EQ(pthread_key_create(&key,
                                 [](void* value) {
                                     (value == &mark ? destroyed : wrong).fetch_add(1);
                                 }),
              0);
    constexpr int kThreads = 50;
    for (int t = 0; t < kThreads; ++t) {
        std::thread([&] {
            pthread_setspecific(key, &mark);
            for (std::size_t i = 0; i < xml_instance_count(); ++i)
                Transform(*xml_instance(i), "<r/>");
            if (pthread_getspecific(key) != &mark)
                wrong.fetch_add(1);
        }).join();
    }
    pthread_key_delete(key);
    EXPECT_EQ(destroyed.load(), kThreads);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(XmlInstances, EachKeepsItsOwnLastError) {
    if (xml_instance_count() < 2)
        GTEST_SKIP() << "one processor: no instance beyond the linked one";
    CXmlInstance& other = *xml_instance(1);
    const XmlLibrary& lib = other.library();
    xmlResetLastError();
    lib.reset_last_error();
    const char broken[] = "<a><b></a>";
    EXPECT_EQ(lib.read_memory(broken, sizeof broken - 1, nullptr, nullptr, kUntrusted), nullptr);
    const xmlError* err = lib.get_last_error();
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->code, 0);
    EXPECT_EQ(xmlGetLastError(), nullptr); // the linked instance saw nothing
}

TEST_F(XmlInstances, EveryInstanceTransformsWithAStyleSheetItCompiled) {
    // Documents in encodings the parser knows itself and in one it converts
    // through the C library's converters (loaded in the instance's namespace).
    struct Case {
        const char* text;
        const char* result;
    };
    const Case cases[] = {
        {"<request n=\"7\">text</request>", "<copied><request n=\"7\">text</request></copied>\n"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>",
         "<copied><r>\xC3\xA9</r></copied>\n"},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>",
         "<copied><r>\xE2\x82\xAC</r></copied>\n"},
    };
    for (std::size_t i = 0; i < xml_instance_count(); ++i) {
        for (const Case& c : cases) {
            SCOPED_TRACE("instance " + std::to_string(i) + ": " + c.text);
            EXPECT_EQ(Transform(*xml_instance(i), c.text), c.result);
        }
    }
}

TEST_F(XmlInstances, EveryInstanceReportsWhatWentWrong) {
    for (std::size_t i = 0; i < xml_instance_count(); ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        CXmlInstance& instance = *xml_instance(i);
        std::string out = "left over";
        // A transformation that stops: its result is discarded.
        EXPECT_EQ(TransformText(instance, "<r/>", out, "stop.xsl"), RequestTransform::Failed);
        EXPECT_EQ(out, "");
        // Text that does not parse (the linked instance gets no document).
        EXPECT_EQ(TransformText(instance, "<r>", out), RequestTransform::Failed);
    }
}

TEST_F(XmlInstances, ARequestsExternalEntityIsNotLoadedInAnyInstance) {
    const std::string text = "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + Path("secret.txt") +
                             "\">]><r>&e;</r>";
    for (std::size_t i = 0; i < xml_instance_count(); ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        std::string out;
        TransformText(*xml_instance(i), text, out);
        EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
    }
}

TEST_F(XmlInstances, ExternalLoadsAreRefusedInEveryInstanceWhileAskedTo) {
    const std::string doc = "<!DOCTYPE r [<!ENTITY e SYSTEM \"" + Path("secret.txt") +
                            "\">]><r>&e;</r>";
    for (std::size_t i = 0; i < xml_instance_count(); ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        const XmlLibrary& lib = xml_instance(i)->library();
        auto content = [&](bool refuse) {
            std::unique_ptr<RefuseExternalLoads> refusing;
            if (refuse)
                refusing = std::make_unique<RefuseExternalLoads>();
            xmlDocPtr parsed = lib.read_memory(doc.data(), static_cast<int>(doc.size()), nullptr,
                                               nullptr, kUntrusted);
            std::string text;
            if (parsed && parsed->children && parsed->last && parsed->last->children &&
                parsed->last->children->content)
                text = reinterpret_cast<const char*>(parsed->last->children->content);
            if (parsed)
                lib.free_doc(parsed);
            return text;
        };
        EXPECT_EQ(content(true).find("SECRET"), std::string::npos);
        // The instance's own loader is behind the guard: loads go on elsewhere.
        EXPECT_EQ(content(false), "SECRET");
    }
}

TEST_F(XmlInstances, HoldsTakeFreeInstancesAndWaitWhileAllAreHeld) {
    const std::size_t count = xml_instance_count();
    // One thread per instance, each holding what it got until told to go.
    std::atomic<bool> go{false};
    std::atomic<std::size_t> holding{0};
    std::vector<std::size_t> held(count);
    std::vector<std::thread> holders;
    for (std::size_t t = 0; t < count; ++t) {
        holders.emplace_back([&, t] {
            const XmlInstanceHold hold = hold_xml_instance();
            held[t] = hold.instance().index();
            holding.fetch_add(1);
            while (!go.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The next holder starts once this one holds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (holding.load() <= t && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(holding.load(), t + 1);
    }
    std::vector<bool> seen(count, false);
    for (std::size_t index : held) {
        ASSERT_LT(index, count);
        EXPECT_FALSE(seen[index]) << "instance " << index << " held twice";
        seen[index] = true;
    }
    // All are held: another hold waits (none more may load).
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        const XmlInstanceHold hold = hold_xml_instance();
        got.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load());
    EXPECT_EQ(xml_instance_count(), count);
    go.store(true);
    for (auto& holder : holders)
        holder.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!got.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(got.load());
    waiter.join();
}

TEST_F(XmlInstances, ThreadsTransformingAtOnceEachGetTheirOwnResult) {
    constexpr int kThreads = 8;
    constexpr int kEach = 400;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string n = std::to_string(t) + "." + std::to_string(i);
                const XmlInstanceHold hold = hold_xml_instance();
                if (Transform(hold.instance(), "<r n=\"" + n + "\"/>") !=
                    "<copied><r n=\"" + n + "\"/></copied>\n")
                    wrong.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
