/*
 * Turns one web request into its response within a single call: it checks the size, settles the
 * company, decrypts if needed, passes the document to process_daemon_request and shapes the reply.
 * The checks run in that order and a failed one returns with an empty body, so nothing is
 * decrypted for a request that is too large or names an unknown online id. From decryption on, one
 * status value carries the outcome, and the body is filled only when it ends as a 2xx other than
 * 204.
 */
#include "web_request.h"

#include "daemon_config.h"
#include "daemon_core.h"
#include "dorvex.h"
#include "event_log.h"
#include "request_crypt.h"
#include "web_target.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>

namespace http = boost::beast::http;

static_assert(std::is_same_v<WebRequest, http::request<http::string_body>>);
static_assert(std::is_same_v<WebResponse, http::response<http::string_body>>);

namespace {

// The four-iterator form of std::equal also compares the lengths, so a type followed by parameters
// is not equal. Only A to Z are folded, whatever the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

} // namespace

void CDaemonCore::handle_web_request(const WebRequest& request, WebResponse& response,
                                     const char* source) {
    const bool encrypted =
        ascii_iequals(view(request[http::field::content_type]), kEncryptedContentType);
    const char* const effective_source = encrypted ? kOnlineSource : source;
    response.body().clear();
    if (effective_source && owner_ && owner_->console_mode())
        response.insert(kDebugField, "Y");

    // The document's size: an encrypted body shorter than its vector has none.
    const std::string& body = request.body();
    std::size_t size = body.size();
    // The comparison comes before the subtraction because size is unsigned: a 10-byte body would
    // otherwise wrap to a huge number. A body of 16 bytes gives 0 and is refused, one of 17 gives
    // a document of 1 byte.
    if (encrypted)
        size = size < kAesBlockSize ? 0 : size - kAesBlockSize;
    if (size < 1 || size > kMaxPayloadSize) {
        log_error("Payload size must be between 1 and %d", static_cast<int>(kMaxPayloadSize));
        response.result(http::status::payload_too_large);
        return;
    }

    const WebTarget target = parse_web_target(view(request.target()));
    int company = target.company;
    if (company <= 0 && target.online_id != 0) {
        const std::optional<int> mapped =
            owner_ ? owner_->online_ids().company_of(target.online_id) : std::nullopt;
        if (!mapped || *mapped == 0) {
            log_error("Online ID %d not valid", target.online_id);
            response.result(http::status::bad_request);
            return;
        }
        company = *mapped;
    }
    if (company <= 0)
        company = g_default_company;

    int status = 200;
    const char* text = body.c_str();
    std::string decrypted;
    if (encrypted) {
        // The size check above leaves at least 17 bytes here, so copying the vector and taking the
        // rest both stay inside the body. CFB keeps the length, so the output needs exactly size
        // bytes.
        AesVector vector;
        std::copy_n(body.begin(), kAesBlockSize, vector.begin());
        decrypted.resize(size);
        if (g_crypt_key_length <= 0 ||
            !aes_cfb_decrypt(g_crypt_key, vector, std::string_view(body).substr(kAesBlockSize),
                             decrypted.data())) {
            log_error("Could not decrypt the request");
            status = 400;
        }
        text = decrypted.c_str();
    }

    std::string reply;
    if (status >= 200 && status <= 299)
        status = process_daemon_request(text, reply, company, effective_source);
    // A status outside HTTP's standard codes would make an invalid status line.
    http::status code = http::int_to_status(static_cast<unsigned>(status));
    if (code == http::status::unknown)
        code = http::status::bad_gateway;

    // The test looks at the mapped code, not at the daemon's number: a status of 299 has no
    // standard code, has become 502 by now and drops its reply.
    if (code != http::status::no_content &&
        http::to_status_class(code) == http::status_class::successful) {
        if (!encrypted) {
            response.set(http::field::content_type, kXmlContentType);
            response.body() = std::move(reply);
        } else {
            AesVector vector;
            std::string& out = response.body();
            out.resize(kAesBlockSize + reply.size());
            if (draw_reply_vector(vector) &&
                aes_cfb_encrypt(g_crypt_key, vector, reply, out.data() + kAesBlockSize)) {
                std::copy(vector.begin(), vector.end(), out.begin());
                response.set(http::field::content_type, kEncryptedContentType);
            } else {
                log_error("Could not encrypt the response");
                // Neither a missing vector nor half-encrypted text may go out with the 500.
                out.clear();
                code = http::status::internal_server_error;
            }
        }
    }
    response.result(code);
}
