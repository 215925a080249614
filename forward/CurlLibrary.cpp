// libcurl, loaded when the forwarder first calls it rather than by the
// dynamic loader at exec. libcurl brings some 28 libraries (GnuTLS,
// Kerberos, LDAP, SSH, RTMP, ...) with about 7,000 symbol relocations: mapped
// and bound at every start, they were about a sixth of the daemon's time to
// ready, for a forwarder that is off unless configured. Here each libcurl function the
// forwarder calls is defined under its own name and passes the call on to
// the library's, found with dlsym on the first call; the call sites are
// libcurl's ordinary API.
//
// The package still depends on libcurl4 (scripts/package.sh). If the
// library cannot be loaded, every function fails the way libcurl's own does
// when it cannot start (CURLE_FAILED_INIT, a null handle) and
// curl_easy_strerror tells why, so the forwarder reports it as its fault.
//
// Compiled apart from the folder's unity batch: the definitions below must
// not meet the type-checking macros curl.h defines over curl_easy_setopt and
// curl_easy_getinfo, and they stay hidden so that a program that also links
// libcurl itself (a test) does not lend them to it.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

// Every function of libcurl the forwarder calls, each named once.
#define PYLO_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_easy_init)            \
  X(curl_easy_duphandle)       \
  X(curl_easy_setopt)          \
  X(curl_easy_getinfo)         \
  X(curl_easy_cleanup)         \
  X(curl_easy_strerror)        \
  X(curl_slist_append)         \
  X(curl_slist_free_all)       \
  X(curl_free)                 \
  X(curl_getdate)              \
  X(curl_multi_init)           \
  X(curl_multi_add_handle)     \
  X(curl_multi_remove_handle)  \
  X(curl_multi_perform)        \
  X(curl_multi_info_read)      \
  X(curl_multi_poll)           \
  X(curl_multi_wakeup)         \
  X(curl_multi_cleanup)        \
  X(curl_url)                  \
  X(curl_url_set)              \
  X(curl_url_get)              \
  X(curl_url_cleanup)

struct Functions {
#define PYLO_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  PYLO_CURL_FUNCTIONS(PYLO_CURL_MEMBER)
#undef PYLO_CURL_MEMBER
  // Why the library is not there; empty once it is.
  std::string error;
};

Functions Load() {
  Functions loaded;
  // Never closed: handles and callbacks of the library live until the
  // process ends.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    loaded.error = std::string("cannot load ") + (why != nullptr ? why : kLibrary);
    return loaded;
  }
  Functions found;
#define PYLO_CURL_RESOLVE(name)                                                   \
  found.name = reinterpret_cast<decltype(found.name)>(::dlsym(handle, #name));    \
  if (found.name == nullptr) {                                                    \
    loaded.error = std::string(kLibrary) + " has no " #name " (older than 7.68)"; \
    return loaded;                                                                \
  }
  PYLO_CURL_FUNCTIONS(PYLO_CURL_RESOLVE)
#undef PYLO_CURL_RESOLVE
  return found;
}

// Loaded once, by whichever thread calls first.
const Functions& Library() {
  static const Functions functions = Load();
  return functions;
}

}  // namespace

extern "C" {

// libcurl declares its two variadic functions with an enumeration as the
// last named parameter, and these definitions must match. The x86-64 and
// AArch64 calling conventions pass it as the int it promotes to, and
// va_start does not read it, so clang's warning does not apply here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

CURLcode curl_global_init(long flags) {
  const auto call = Library().curl_global_init;
  return call != nullptr ? call(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto call = Library().curl_easy_init;
  return call != nullptr ? call() : nullptr;
}

CURL* curl_easy_duphandle(CURL* easy) {
  const auto call = Library().curl_easy_duphandle;
  return call != nullptr ? call(easy) : nullptr;
}

// The third argument's type follows from the option's number, as libcurl
// itself reads it (CURLOPTTYPE_*).
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  const auto call = Library().curl_easy_setopt;
  if (call == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = call(easy, option, va_arg(arguments, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = call(easy, option, va_arg(arguments, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Callback = void (*)();
    code = call(easy, option, va_arg(arguments, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = call(easy, option, va_arg(arguments, curl_off_t));
  } else {
    code = call(easy, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  const auto call = Library().curl_easy_getinfo;
  if (call == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode code = call(easy, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

void curl_easy_cleanup(CURL* easy) {
  if (const auto call = Library().curl_easy_cleanup) call(easy);
}

const char* curl_easy_strerror(CURLcode code) {
  const Functions& library = Library();
  return library.curl_easy_strerror != nullptr ? library.curl_easy_strerror(code)
                                               : library.error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto call = Library().curl_slist_append;
  return call != nullptr ? call(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto call = Library().curl_slist_free_all) call(list);
}

void curl_free(void* text) {
  if (const auto call = Library().curl_free) call(text);
}

time_t curl_getdate(const char* text, const time_t* unused) {
  const auto call = Library().curl_getdate;
  return call != nullptr ? call(text, unused) : -1;
}

CURLM* curl_multi_init() {
  const auto call = Library().curl_multi_init;
  return call != nullptr ? call() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const auto call = Library().curl_multi_add_handle;
  return call != nullptr ? call(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const auto call = Library().curl_multi_remove_handle;
  return call != nullptr ? call(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto call = Library().curl_multi_perform;
  return call != nullptr ? call(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const auto call = Library().curl_multi_info_read;
  return call != nullptr ? call(multi, queued) : nullptr;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extras, int timeoutMs,
                          int* ready) {
  const auto call = Library().curl_multi_poll;
  return call != nullptr ? call(multi, extra, extras, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const auto call = Library().curl_multi_wakeup;
  return call != nullptr ? call(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto call = Library().curl_multi_cleanup;
  return call != nullptr ? call(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url() {
  const auto call = Library().curl_url;
  return call != nullptr ? call() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  const auto call = Library().curl_url_set;
  return call != nullptr ? call(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  const auto call = Library().curl_url_get;
  return call != nullptr ? call(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (const auto call = Library().curl_url_cleanup) call(url);
}

}  // extern "C"
