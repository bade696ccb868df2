#include "daemon/route_paths.h"

#include "common/percent_decoding.h"
#include "common/resource_ids.h"
#include "common/utf8_check.h"

namespace korvax::data {
namespace {

// Empty when the decoded segment may be handed on, else the refusal message. `escaped`: the
// segment held an escape, which the message then names.
const char* segmentProblem(const std::string& decoded, bool escaped) {
    if (holdsControlByte(decoded)) {
        return kSegmentHoldsControl;
    }
    // Another server or cache would resolve a dot segment, or drop it, and the storage drops
    // it too: "a/sub/.." would act on "a/sub" itself.
    if (decoded == "." || decoded == "..") {
        return escaped ? kSegmentIsDotSegment : kRawSegmentIsDotSegment;
    }
    if (escaped && decoded.find('/') != std::string::npos) {
        return kSegmentHoldsSlash;
    }
    // Overlong forms would spell "." or "/" in bytes no other check sees as such.
    if (!isWellFormedUtf8(decoded)) {
        return escaped ? kSegmentNotUtf8 : kRawSegmentNotUtf8;
    }
    return "";
}

}  // namespace

DecodedTarget decodePathSegments(const std::string& target) {
    DecodedTarget result;
    const size_t query = target.find('?');
    const std::string path = target.substr(0, query);
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        bool escaped = false;
        const std::string decoded = percentDecodeOnce(path.substr(start, end - start), &escaped);
        const char* problem = segmentProblem(decoded, escaped);
        if (*problem != '\0') {
            result.error = problem;
            result.path.clear();
            return result;
        }
        result.path += decoded;
        if (slash == std::string::npos) {
            break;
        }
        result.path += '/';
        start = slash + 1;
    }
    if (query != std::string::npos) {
        // Kept as received, but handlers split it at "/" with the rest of the path: each piece
        // is held to the rules of a segment sent as it is.
        size_t piece_start = query;
        while (true) {
            const size_t slash = target.find('/', piece_start);
            const size_t end = slash == std::string::npos ? target.size() : slash;
            const char* problem = segmentProblem(target.substr(piece_start, end - piece_start),
                                                 /*escaped=*/false);
            if (*problem != '\0') {
                result.error = problem;
                result.path.clear();
                return result;
            }
            if (slash == std::string::npos) {
                break;
            }
            piece_start = slash + 1;
        }
        result.path.append(target, query, std::string::npos);
    }
    result.ok = true;
    return result;
}

IdAndSubPath splitIdAndSubPath(const std::string& rest) {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return {rest, ""};
    }
    return {rest.substr(0, slash), rest.substr(slash)};
}

TenantAndFilePath splitTenantAndFilePath(const std::string& rest) {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        return {rest, ""};
    }
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

bool isStorageRoute(const std::string& path) {
    return path.compare(0, std::char_traits<char>::length(kStorageRoutePrefix),
                        kStorageRoutePrefix) == 0;
}

TenantAndFilePath storageRoutePieces(const std::string& path) {
    return splitTenantAndFilePath(path.substr(std::char_traits<char>::length(kStorageRoutePrefix)));
}

SwarmPath splitSwarmPath(const std::string& rest) {
    TenantAndFilePath outer = splitTenantAndFilePath(rest);
    IdAndSubPath inner = splitIdAndSubPath(outer.file_path);
    return {outer.tenant_id, inner.id, inner.sub_path};
}

}  // namespace korvax::data
