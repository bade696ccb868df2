#pragma once

// Rules for the ids a create accepts. Every such id is named again as one segment of a request
// path (decoded once, see daemon/route_paths.h), so a create refuses ids no path could name:
// empty ones, "." and "..", and ids holding "/" or control bytes. Tenant ids are also written
// into NFS exports, systemd units and folder names, so they are held to a narrower rule.
// Header-only, so any library of the project can use it.

#include <cstddef>
#include <string>

#include "common/utf8_check.h"

namespace korvax::data {

// Longest name of one folder entry (a file or folder name) on the file systems records are
// kept on.
inline constexpr size_t kMaxFileNameBytes = 255;

// Longest id of any record a client names, in bytes: the longest the file system holds as the
// record's own name. Most records keep a folder named after the id (agents, workspaces, task
// outputs, swarms, git repositories, models) or no file at all (agent definitions, data sources,
// NFS mounts): their ids, and each name in a workspace file's path, may be a whole name. Records
// kept in one file named after the id take the name less the file's suffix (recordIdLimit: 250
// bytes for skills and automations, "<id>.json"). The daemon's own temporary files beside a
// record have names of their own, whatever the id.
inline constexpr size_t kMaxRecordIdBytes = kMaxFileNameBytes;

// The longest id of a record kept in a file named "<id><suffix>".
constexpr size_t recordIdLimit(size_t suffix_bytes) {
    return suffix_bytes < kMaxFileNameBytes ? kMaxFileNameBytes - suffix_bytes : 0;
}

// Empty when `id` is within `limit` (kMaxRecordIdBytes, or the recordIdLimit of the record's
// file); otherwise the 400 message, naming `what` (the field, or the refusal text of the kind of
// record) and the limit.
inline std::string recordIdLengthProblem(const std::string& what, const std::string& id,
                                         size_t limit = kMaxRecordIdBytes) {
    if (id.size() <= limit) {
        return "";
    }
    return what + ": longer than the limit of " + std::to_string(limit) + " bytes for record ids";
}

// Empty when every "/"-separated name of `file_path` is within the record id limit (each becomes
// a file or folder name on disk, with the suffixes storage adds); else the 400 message: that of
// recordIdLengthProblem naming "File name", or `too_long` where a route words it its own way.
inline std::string fileNameLengthProblem(const std::string& file_path,
                                         const std::string& too_long = "") {
    size_t start = 0;
    while (start <= file_path.size()) {
        size_t end = file_path.find('/', start);
        if (end == std::string::npos) {
            end = file_path.size();
        }
        if (std::string problem =
                recordIdLengthProblem("File name", file_path.substr(start, end - start));
            !problem.empty()) {
            return too_long.empty() ? problem : too_long;
        }
        start = end + 1;
    }
    return "";
}

// Whether `text` holds a control byte (below 0x20, or DEL). A request path segment holding one
// is refused (daemon/route_paths.h), so an id holding one could be stored but never named again.
inline bool holdsControlByte(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// Empty when `id` holds no control byte; otherwise the 400 message of a create, naming `what`
// (the field, or the refusal text of the kind of record).
inline std::string recordIdControlProblem(const std::string& what, const std::string& id) {
    if (!holdsControlByte(id)) {
        return "";
    }
    return what + ": must not hold control characters";
}

// Empty when `id` may name a record; otherwise the 400 message, naming `field`.
inline std::string pathIdProblem(const std::string& field, const std::string& id) {
    if (id.empty()) {
        return field + " must not be empty";
    }
    if (std::string too_long = recordIdLengthProblem(field, id); !too_long.empty()) {
        return too_long;
    }
    if (id == "." || id == ".." || id.find('/') != std::string::npos || holdsControlByte(id)) {
        return field + " must not be \".\" or \"..\" nor hold \"/\" or control characters";
    }
    return "";
}

// Whether `id` holds a character that would make it look like another id in a listing: one that
// shows nothing or changes how the text around it shows (kInvisibleCodePoints: zero-width
// spaces and joiners, directional marks, ...), a control character of any script, a blank other
// than the plain space (U+00A0, U+3000, ...), or a byte that is not UTF-8. One rule for every id
// that names a record shared by tenants: tenant ids and data-source ids.
inline bool holdsLookalikeCharacter(const std::string& id) {
    for (size_t at = 0; at < id.size();) {
        const size_t length = utf8SequenceLength(id, at);
        if (length == 0) {
            return true;
        }
        const uint32_t cp = utf8CodePointAt(id, at, length);
        if (cp != ' ' && isBlankOrControlCodePoint(cp)) {
            return true;
        }
        at += length;
    }
    return false;
}

// Longest tenant id, in bytes: well below a file name's limit, with room for the suffixes the
// daemon adds to folder and file names made from it.
inline constexpr size_t kMaxTenantIdBytes = 128;
inline constexpr const char* kTenantIdRule =
    "Invalid tenant id: use 1 to 128 bytes of letters, digits, '-', '_', '.' or non-ASCII "
    "UTF-8 characters that show (no blanks, no invisible characters), not \".\" or \"..\"";

// Whether `c` may appear in a tenant id. Blanks, parentheses, commas, quotes, '*', '#', '=' and
// every other ASCII punctuation have a meaning in an NFS exports line or a configuration file
// and are refused.
inline bool isTenantIdAsciiByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// Whether the bytes from `i` on start one well-formed UTF-8 character of 2 to 4 bytes that is
// not a C1 control (U+0080 to U+009F); `length` receives its size.
inline bool isUtf8Sequence(const std::string& text, size_t i, size_t& length) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return false;
    }
    if (i + length > text.size()) {
        return false;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            return false;
        }
    }
    return !(lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
}

// The tenant id rule: 1 to kMaxTenantIdBytes bytes of ASCII letters, digits, '-', '_', '.' and
// well-formed non-ASCII UTF-8 characters that are no look-alikes (holdsLookalikeCharacter); "."
// and ".." refused.
inline bool isValidTenantId(const std::string& id) {
    if (id.empty() || id.size() > kMaxTenantIdBytes || id == "." || id == ".." ||
        holdsLookalikeCharacter(id)) {
        return false;
    }
    for (size_t i = 0; i < id.size();) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x80) {
            if (!isTenantIdAsciiByte(c)) {
                return false;
            }
            ++i;
            continue;
        }
        size_t length = 0;
        if (!isUtf8Sequence(id, i, length)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace korvax::data
