#include "signaling/http_client.hpp"

#include <cstdlib>
#include <exception>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace parlowind::signaling {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The body as it comes, up to its limit. Returning less than was given ends the transfer.
struct BodyCollector {
    std::string* body = nullptr;
    std::size_t limit = 0;
    bool too_long = false;
    std::string failure;  // nothing may be thrown through libcurl
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto& collector = *static_cast<BodyCollector*>(user);
    std::size_t n = size * count;
    if (n > collector.limit - collector.body->size()) {
        collector.too_long = true;
        return 0;
    }
    try {
        collector.body->append(data, n);
    } catch (const std::exception& e) {
        collector.failure = e.what();
        return 0;
    }
    return n;
}

std::string too_long_text(std::size_t limit) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (limit >= kMiB && limit % kMiB == 0) return fmt::format("ответ сервера длиннее {} МиБ", limit / kMiB);
    return fmt::format("ответ сервера длиннее {} байт", limit);
}

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// libcurl reads http_proxy only in lower case; the upper-case HTTP_PROXY is honoured too.
// A proxy set by hand makes libcurl skip the NO_PROXY variables, so those are passed along.
void apply_upper_case_http_proxy(CURL* curl, std::string_view url) {
    if (!url.starts_with("http://") || env("http_proxy")) return;
    const char* proxy = env("HTTP_PROXY");
    if (!proxy) return;
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
    const char* no_proxy = env("no_proxy");
    if (!no_proxy) no_proxy = env("NO_PROXY");
    if (no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy);
}

// A JSON body to post, or none for a GET.
Result<HttpAnswer> perform(const std::string& url, long timeout_ms, const std::string* json_body,
                           std::size_t max_body) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return make_error(curl_easy_strerror(global));
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return make_error("не удалось создать HTTP-клиент");
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpAnswer answer;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (json_body) {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(json_body->size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    BodyCollector collector;
    collector.body = &answer.body;
    collector.limit = max_body;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &collector);
    // A body announced longer than the limit is refused before any of it is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
    // TLS is verified (libcurl's default) against the system's CA bundle.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    apply_upper_case_http_proxy(c, url);
    CURLcode code = curl_easy_perform(c);
    if (collector.too_long || code == CURLE_FILESIZE_EXCEEDED) return make_error(too_long_text(max_body));
    if (!collector.failure.empty()) return make_error(collector.failure);
    if (code != CURLE_OK) return make_error(error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace

Result<HttpAnswer> http_get(const std::string& url, long timeout_ms, std::size_t max_body) {
    return perform(url, timeout_ms, nullptr, max_body);
}

Result<HttpAnswer> http_post_json(const std::string& url, const std::string& json_body, long timeout_ms,
                                  std::size_t max_body) {
    return perform(url, timeout_ms, &json_body, max_body);
}

}  // namespace parlowind::signaling
