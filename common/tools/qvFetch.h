// One policy for every transfer through libcurl (scripts by URL, the update
// check, outgoing mail): the handle's owner, the limits a caller passes in,
// the certificate checks, the redirect rule and the words for a failure.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

// libcurl's handle type, as <curl/curl.h> declares it (the header stays
// with the code that calls libcurl)
typedef void CURL;

namespace qvFetch {

struct CurlFree {
    void operator()(CURL* handle) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

// A new easy handle, after libcurl's one-time set-up; throws FetchError
// when libcurl cannot be loaded, std::runtime_error when it cannot make one.
CurlHandle new_handle();

// The libcurl that the first transfer loads (a name the dynamic loader
// searches, or a path); a process that never transfers anything never
// loads it.
std::string& curl_library();

// What one transfer may take; 0 in a time or speed field: no such limit.
struct Limits {
    long connect_timeout_seconds = 30;
    // a transfer slower than low_speed_bytes per second for low_speed_seconds ends
    long low_speed_bytes = 1024;
    long low_speed_seconds = 30;
    long total_timeout_seconds = 0;  // the whole transfer
    long max_redirects = 5;
    std::size_t max_bytes = 64u << 20;
    // certificate authorities servers are checked against (a PEM file);
    // empty: the system's
    std::string ca_file;
};

// Sets limits and the certificate checks on handle, signals off.
void apply_limits(CURL* handle, const Limits& limits);

// Why a transfer ended, in words that name the limit it ran into. reason:
// libcurl's error buffer; too_large: the body outgrew limits.max_bytes.
// rc: the CURLcode.
std::string failure_text(CURL* handle, int rc, const Limits& limits, const char* reason,
                         bool too_large = false);

// A fetch that failed; what() says why (failure_text's words).
class FetchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The whole resource at url. schemes: those url may use ("http,https");
// redirect_schemes: those a redirect may go to, where a source fetched over
// https is only ever redirected to https. Error pages fail the fetch.
// Throws FetchError.
std::string fetch(const std::string& url, const Limits& limits, const std::string& schemes,
                  const std::string& redirect_schemes);

}  // namespace qvFetch
