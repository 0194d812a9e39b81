// libcurl's calls, resolved when the first transfer needs them: a run that
// fetches and mails nothing starts without libcurl and works without it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace qvFetch {

struct CurlCalls {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    CURLcode (*easy_perform)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_mime* (*mime_init)(CURL* handle);
    void (*mime_free)(curl_mime* mime);
    curl_mimepart* (*mime_addpart)(curl_mime* mime);
    CURLcode (*mime_data)(curl_mimepart* part, const char* data, size_t size);
    CURLcode (*mime_type)(curl_mimepart* part, const char* type);
    CURLcode (*mime_encoder)(curl_mimepart* part, const char* encoding);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// Loads libcurl (curl_library()) at the first call, its one-time set-up
// done; throws FetchError naming the library when it cannot be loaded.
const CurlCalls& curl();

}  // namespace qvFetch
