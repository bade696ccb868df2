#pragma once

// The JSON form of an upload body: one JSON object whose member "data" holds the file's bytes as
// a text (stored unchanged, no decoding), beside a few small members the route names
// ("content_type", "metadata", "filename"). Read without building a document, so a form of any
// size costs about twice its "data" text in memory (the text as it is read, doubling) and
// nothing per member; a body that starts as a JSON object but is no form is learnt the same way.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "storage/confined_tree.h"

namespace korvax::data {

// One member of the form as the body gave it (the last one when a name repeats).
struct FormText {
    bool present = false;
    bool is_text = false;  // present with a string value
    bool in_file = false;  // the text is in UploadForm::data_file, not in `text`
    std::string text;
};

struct UploadForm {
    bool is_object = false;  // the body is exactly one JSON object, nested within the limit
    FormText data;
    FormText content_type;
    FormText filename;
    bool metadata_present = false;
    bool metadata_texts = false;  // "metadata" is an object whose every value is a string
    std::map<std::string, std::string> metadata;
    // readUploadFormToFile: the file "data" was decoded into (data.in_file), and why the
    // reading stopped short: the file could not be written (errno), or the memory the other
    // texts would keep was refused.
    UniqueFd data_file;
    int file_error = 0;
    bool memory_refused = false;
};

// True when the body's first byte, after a UTF-8 byte order mark and JSON's white space, is "{":
// only such a body can be the form.
bool startsAsJsonObject(const std::string& body);
// The same for everything an open file holds (read from its start); false when it cannot be read.
bool fileStartsAsJsonObject(int fd);

// Reads the body (or everything the open file holds, from its start) as the form.
UploadForm readUploadForm(const std::string& body);
UploadForm readUploadFormFromFile(int fd);

// The bytes a form read from a file keeps in memory besides the texts it keeps (its read
// buffer and the buffer of the decoded "data").
inline constexpr uint64_t kFormFileReadBytes = 512 * 1024;
// Reads everything the open file `fd` holds as the form, as readUploadFormFromFile does, but
// decodes the text of "data" into `data_file` (an empty file, taken over by the form) instead
// of memory, and keeps in memory no other text the form does not use: what it holds is
// kFormFileReadBytes and the texts it gives ("content_type", "filename", "metadata"). Before
// those grow past a total `kept` bytes it asks `charge(kept)`; false ends the reading
// (memory_refused).
UploadForm readUploadFormToFile(int fd, UniqueFd data_file,
                                const std::function<bool(uint64_t kept)>& charge);

}  // namespace korvax::data
