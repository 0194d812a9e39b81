// Fetching a resource by URL under the limits a caller passes in.
#include "qvCurl.h"
#include "qvFetch.h"
#include "qvLog2.h"
#include "qvText.h"

namespace qvFetch {

namespace {

// The body as it arrives, refused once it grows past the size limit.
struct Body {
    // The bytes received so far. They never exceed `limit`.
    std::string data;
    // Set from `Limits::max_bytes` before the transfer starts.
    std::size_t limit = 0;
    // Set when a chunk would pass `limit`, so `failure_text` can name the size limit rather than a
    // write error.
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    const std::size_t n = size * count;
    // The test is written as `n > limit − size` rather than `size + n > limit`, so it cannot
    // overflow. `size` never exceeds `limit`, so the subtraction does not wrap.
    if (n > body->limit - body->data.size()) {
        body->too_large = true;
        // Returning fewer bytes than were offered makes libcurl stop the transfer with a write
        // error.
        return 0;  // ends the transfer
    }
    body->data.append(data, n);
    return n;
}

// microseconds to whole seconds, rounded up
long seconds_of(curl_off_t microseconds) {
    // For example, 1 microsecond gives 1 second, and 2,000,000 microseconds give 2 seconds.
    return static_cast<long>((microseconds + 999999) / 1000000);
}

}  // namespace

// A handle exists only if `curl()` already loaded the library, so this lookup finds the cached
// table.
void CurlFree::operator()(CURL* handle) const { curl().easy_cleanup(handle); }

CurlHandle new_handle() {
    CurlHandle handle(curl().easy_init());
    if (!handle) throw std::runtime_error("cannot initialise libcurl");
    return handle;
}

// `NOSIGNAL` keeps libcurl's timeouts from using signals. Peer and host verification (mode 2, name
// must match) are switched on. `MAXFILESIZE` refuses an announced oversize body up front, and
// `append_body` catches the rest.
void apply_limits(CURL* h, const Limits& limits) {
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!limits.ca_file.empty()) curl().easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str());
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_seconds);
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
    curl().easy_setopt(h, CURLOPT_TIMEOUT, limits.total_timeout_seconds);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
    curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
}

std::string failure_text(CURL* h, int code, const Limits& limits, const char* reason,
                         bool too_large) {
    // Size is tested first: a body cut off by `append_body` ends as a write error, and `too_large`
    // is what tells it apart.
    const auto rc = static_cast<CURLcode>(code);
    if (too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return qvLog2::format("larger than the limit of %s bytes", {limits.max_bytes});
    if (rc == CURLE_TOO_MANY_REDIRECTS)
        return qvLog2::format("more than %s redirects", {limits.max_redirects});
    // A timeout is classified by the time info libcurl recorded. No connect time means the
    // connection never came up. A total time that reached a total limit means the whole transfer
    // timed out. Anything else was the low-speed rule.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected_after = 0, total = 0;
        curl().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_after);
        curl().easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total);
        if (connected_after == 0)
            return qvLog2::format("no connection within %s seconds",
                                  {limits.connect_timeout_seconds});
        // Rounded up, so 29.4 s taken against a 30 s limit still counts as reaching it.
        if (limits.total_timeout_seconds > 0 && seconds_of(total) >= limits.total_timeout_seconds)
            return qvLog2::format("not done within %s seconds", {limits.total_timeout_seconds});
        return qvLog2::format("slower than %s bytes per second for %s seconds",
                              {limits.low_speed_bytes, limits.low_speed_seconds});
    }
    // libcurl's error buffer is more specific when it is filled. The generic text for the code is
    // the fallback.
    const std::string why = reason && *reason ? reason : curl().easy_strerror(rc);
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
        rc == CURLE_SSL_CERTPROBLEM)
        return "the server's certificate cannot be verified: " + why;
    // libcurl gives this code for a URL or redirect whose scheme is outside the allowed list.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) return "scheme not allowed here: " + why;
    return why;
}

std::string fetch(const std::string& url, const Limits& limits, const std::string& schemes,
                  const std::string& redirect_schemes) {
    CurlHandle handle = new_handle();
    CURL* h = handle.get();
    Body body;
    body.limit = limits.max_bytes;
    // The buffer must stay alive until `easy_perform` returns, and libcurl requires
    // `CURL_ERROR_SIZE` bytes. It lives for the whole of `fetch`.
    char reason[CURL_ERROR_SIZE] = "";
    apply_limits(h, limits);
    curl().easy_setopt(h, CURLOPT_URL, url.c_str());
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
    curl().easy_setopt(h, CURLOPT_FAILONERROR, 1L);  // an error page is not the resource
    // A comma-separated list such as "http,https". Any other scheme in the URL fails the fetch.
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes.c_str());
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // what was fetched over https never continues over a scheme without TLS
    curl().easy_setopt(
        h, CURLOPT_REDIR_PROTOCOLS_STR,
        qvText::ascii_lower(url).starts_with("https://") ? "https" : redirect_schemes.c_str());
    const CURLcode rc = curl().easy_perform(h);
    // On failure the partial body is dropped, and only the explanation leaves through the
    // exception.
    if (rc != CURLE_OK) throw FetchError(failure_text(h, rc, limits, reason, body.too_large));
    return std::move(body.data);
}

}  // namespace qvFetch
