// libcurl, loaded at the first transfer rather than at every start.
#include <dlfcn.h>

#include <mutex>

#include "qvCurl.h"
#include "qvFetch.h"
#include "qvLog2.h"

namespace qvFetch {

std::string& curl_library() {
    // A function-local static, so it can be set before the first transfer. If it changes later,
    // the next `curl()` call loads the new name.
    static std::string name = "libcurl.so.4";
    return name;
}

namespace {

template <class F>
void resolve(void* library, const char* symbol, F& call, std::string& missing) {
    void* address = dlsym(library, symbol);
    if (!address) missing += missing.empty() ? symbol : std::string(", ") + symbol;
    call = reinterpret_cast<F>(address);
}

}  // namespace

// The mutex serializes loading across threads. The table is returned as it stands for as long as
// the configured name matches the library it came from.
const CurlCalls& curl() {
    static std::mutex mutex;
    static CurlCalls calls{};
    static std::string loaded;  // the library the calls are from
    std::lock_guard lock(mutex);
    // The name is copied under the lock, so the comparison and the `dlopen` use one value.
    const std::string name = curl_library();
    if (!loaded.empty() && loaded == name) return calls;
    // stays loaded for the rest of the process: handles may outlive any caller
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        throw FetchError(qvLog2::format("cannot load libcurl [%s], which transfers need: %s",
                                        {name, why ? why : "unknown reason"}));
    }
    CurlCalls found{};
    std::string missing;
    resolve(library, "curl_global_init", found.global_init, missing);
    resolve(library, "curl_easy_init", found.easy_init, missing);
    resolve(library, "curl_easy_cleanup", found.easy_cleanup, missing);
    resolve(library, "curl_easy_setopt", found.easy_setopt, missing);
    resolve(library, "curl_easy_getinfo", found.easy_getinfo, missing);
    resolve(library, "curl_easy_perform", found.easy_perform, missing);
    resolve(library, "curl_easy_strerror", found.easy_strerror, missing);
    resolve(library, "curl_mime_init", found.mime_init, missing);
    resolve(library, "curl_mime_free", found.mime_free, missing);
    resolve(library, "curl_mime_addpart", found.mime_addpart, missing);
    resolve(library, "curl_mime_data", found.mime_data, missing);
    resolve(library, "curl_mime_type", found.mime_type, missing);
    resolve(library, "curl_mime_encoder", found.mime_encoder, missing);
    resolve(library, "curl_slist_append", found.slist_append, missing);
    resolve(library, "curl_slist_free_all", found.slist_free_all, missing);
    if (!missing.empty()) {
        // The library is closed and `loaded` is left as it was, so a later call tries to load
        // again.
        dlclose(library);
        throw FetchError(qvLog2::format("cannot use libcurl [%s]: it lacks %s", {name, missing}));
    }
    if (found.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        dlclose(library);
        throw FetchError(qvLog2::format("cannot initialise libcurl [%s]", {name}));
    }
    // The table and the name are published only after every symbol resolved and the global set-up
    // succeeded.
    calls = found;
    loaded = name;
    return calls;
}

}  // namespace qvFetch
