#pragma once

// A want of descriptors or memory met while serving a request: nothing is wrong with the request
// or the data it names, the daemon cannot serve it now. Whatever layer meets the shortage (a
// backend's open, a thrown std::bad_alloc, a system error) notes it on the request's thread; the
// HTTP layer then answers the request 503 in place of the failure status its handler chose, with
// the handler's own text. Header-only, so every library can note it without depending on the
// daemon.

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace korvax::data {

// Status of every answer to a request that met a shortage.
inline constexpr int kResourceShortageStatus = 503;

// Whether a system error code is a want of descriptors or memory.
inline bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// What a request that met a shortage is told: for descriptors the fixed text below, else the
// system's text of the error ("Cannot allocate memory").
inline constexpr const char* kOutOfDescriptorsText = "Too many open files: no file descriptor left";
inline std::string resourceShortageText(int error) {
    return error == EMFILE || error == ENFILE ? kOutOfDescriptorsText : std::strerror(error);
}

namespace detail {
// Set when the request on this thread met a shortage; cleared before each request is routed.
inline thread_local bool tl_resource_shortage = false;
}  // namespace detail

inline void noteResourceShortage() {
    detail::tl_resource_shortage = true;
}

// Notes the shortage when `error` is one; returns whether it was.
inline bool noteIfResourceShortage(int error) {
    if (isResourceShortage(error)) {
        noteResourceShortage();
        return true;
    }
    return false;
}

// Notes the shortage when the exception in flight is one: std::bad_alloc, or a system error
// (std::filesystem's included) whose code is one. For a catch block.
inline void noteIfResourceShortage(const std::exception& thrown) {
    if (dynamic_cast<const std::bad_alloc*>(&thrown) != nullptr) {
        noteResourceShortage();
    } else if (const auto* system = dynamic_cast<const std::system_error*>(&thrown)) {
        if (system->code().category() == std::generic_category() ||
            system->code().category() == std::system_category()) {
            noteIfResourceShortage(system->code().value());
        }
    }
}

inline bool resourceShortageNoted() {
    return detail::tl_resource_shortage;
}

inline void clearResourceShortage() {
    detail::tl_resource_shortage = false;
}

// The status an answer goes out with: a failure of a request that met a shortage is a 503.
inline int statusAfterResourceShortage(int status) {
    constexpr int kFirstFailureStatus = 400;
    return status >= kFirstFailureStatus && resourceShortageNoted() ? kResourceShortageStatus
                                                                    : status;
}

}  // namespace korvax::data
