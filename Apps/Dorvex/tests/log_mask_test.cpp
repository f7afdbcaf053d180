#include "log_mask.h"

#include <gtest/gtest.h>

namespace {

TEST(LogMask, RuntimePasswordTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"\"VW61.exe\" VOZE=1 QZPASS=secret KV00", "\"VW61.exe\" VOZE=1 QZPASS=*** KV00"},
        {"QZPASS=secret", "QZPASS=***"},
        {"a qzpass=Secret\tb", "a qzpass=***\tb"},
        {"x QZPASS=\"two words\" y", "x QZPASS=\"***\" y"},
        {"x \"QZPASS=abc\" y", "x \"QZPASS=***\" y"},
        {"x QZPASS= y", "x QZPASS= y"},
        {"NOTQZPASS=keep", "NOTQZPASS=keep"},
        {"a QZPASS=1 b QZPASS=2", "a QZPASS=*** b QZPASS=***"},
        {"line\r\nQZPASS=p\r\n", "line\r\nQZPASS=***\r\n"},
        {"no secret here", "no secret here"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}

TEST(LogMask, RegisteredSecretsAnywhere) {
    register_log_secret("");
    register_log_secret("abc");
    register_log_secret("abcdef");
    EXPECT_EQ(mask_secrets("x abcdef y abc zabcz"), "x *** y *** z***z");
    clear_log_secrets();
    EXPECT_EQ(mask_secrets("abc"), "abc");
}

TEST(LogMask, UrlPasswords) {
    struct Case {
        const char* url;
        const char* message; // the URL in a message, masked
    };
    const Case cases[] = {
        {"https://user:pa55@updates.test/updates.php", "https://user:***@updates.test/updates.php"},
        {"http://fw:p%40ss@10.0.0.1:8080/raw", "http://fw:***@10.0.0.1:8080/raw"},
        {"http://a:b:c@host/", "http://a:***@host/"},
        {"http://u:p@w@host/x@y", "http://u:***@host/x@y"},
        {"http://onlyuser@host/", "http://onlyuser@host/"},
        {"http://host/path?user=a:b@c", "http://host/path?user=a:b@c"},
        {"http://:x9x@host/", "http://:***@host/"},
        {"http://u:@host/", "http://u:@host/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        register_url_secret(c.url);
        EXPECT_EQ(mask_secrets(c.url), c.message);
        clear_log_secrets();
    }
}

} // namespace
