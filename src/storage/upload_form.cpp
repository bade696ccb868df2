#include "storage/upload_form.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "common/bounded_json.h"

namespace korvax::data {
namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkLength = 3;
constexpr const char* kJsonWhiteSpace = " \t\r\n";
// Bytes read per step while looking for the first byte of a file, and the read buffer of a
// file's parse.
constexpr size_t kSniffChunkBytes = 4096;
constexpr size_t kParseBufferBytes = 256 * 1024;

// Collects the members of the top-level object; every other value is passed over.
class FormCollector {
  public:
    using string_t = nlohmann::json::string_t;

    explicit FormCollector(UploadForm& form) : form_(form) {}

    bool null() { return scalar(); }
    bool boolean(bool /*value*/) { return scalar(); }
    bool number_integer(nlohmann::json::number_integer_t /*value*/) { return scalar(); }
    bool number_unsigned(nlohmann::json::number_unsigned_t /*value*/) { return scalar(); }
    bool number_float(nlohmann::json::number_float_t /*value*/, const string_t& /*text*/) {
        return scalar();
    }
    bool binary(nlohmann::json::binary_t& /*value*/) { return scalar(); }
    bool string(string_t& value) {
        if (depth_ == 1) {
            if (FormText* member = memberNamed(key_)) {
                member->present = true;
                member->is_text = true;
                // Moved out of the parser's own buffer: the file's bytes are never copied.
                member->text = std::move(value);
            }
            if (key_ == "metadata") {
                metadataNotTexts();
            }
        } else if (depth_ == 2 && in_metadata_) {
            form_.metadata[metadata_key_] = std::move(value);
        }
        return true;
    }
    bool start_object(std::size_t /*size*/) {
        if (depth_ == 0) {
            top_is_object_ = true;
        } else if (depth_ == 1) {
            nonText();
            if (key_ == "metadata") {
                form_.metadata_present = true;
                form_.metadata_texts = true;
                form_.metadata.clear();
                in_metadata_ = true;
            }
        } else if (depth_ == 2 && in_metadata_) {
            form_.metadata_texts = false;
        }
        ++depth_;
        return true;
    }
    bool key(string_t& value) {
        if (depth_ == 1) {
            key_ = value;
        } else if (depth_ == 2 && in_metadata_) {
            metadata_key_ = value;
        }
        return true;
    }
    bool end_object() {
        --depth_;
        if (depth_ == 1) {
            in_metadata_ = false;
        }
        return true;
    }
    bool start_array(std::size_t /*size*/) {
        scalar();  // to the members it matters for, an array is just another value but a text
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

    bool topIsObject() const { return top_is_object_; }

  private:
    FormText* memberNamed(const std::string& name) {
        if (name == "data") {
            return &form_.data;
        }
        if (name == "content_type") {
            return &form_.content_type;
        }
        if (name == "filename") {
            return &form_.filename;
        }
        return nullptr;
    }
    // A value at the top level that is no text.
    void nonText() {
        if (FormText* member = memberNamed(key_)) {
            member->present = true;
            member->is_text = false;
            std::string().swap(member->text);
        }
    }
    void metadataNotTexts() {
        form_.metadata_present = true;
        form_.metadata_texts = false;
        form_.metadata.clear();
    }
    bool scalar() {
        if (depth_ == 1) {
            nonText();
            if (key_ == "metadata") {
                metadataNotTexts();
            }
        } else if (depth_ == 2 && in_metadata_) {
            form_.metadata_texts = false;
        }
        return true;
    }

    UploadForm& form_;
    int depth_ = 0;
    bool top_is_object_ = false;
    bool in_metadata_ = false;
    std::string key_;           // the member of the top-level object being read
    std::string metadata_key_;  // the member of "metadata" being read
};

template <typename Input>
UploadForm readForm(Input&& input) {
    UploadForm form;
    FormCollector collector(form);
    bool parsed = false;
    try {
        parsed = parseBoundedJsonSax(std::forward<Input>(input), collector);
    } catch (const std::exception&) {
        parsed = false;  // nested too deep, or the reading failed
    }
    if (!parsed || !collector.topIsObject()) {
        return UploadForm();
    }
    form.is_object = true;
    return form;
}

// Where the first byte after a byte order mark and white space is, in text that starts a body.
bool firstByteOpensObject(const std::string& text, bool* decided) {
    const size_t start = text.rfind(kByteOrderMark, 0) == 0 ? kByteOrderMarkLength : 0;
    const size_t first = text.find_first_not_of(kJsonWhiteSpace, start);
    *decided = first != std::string::npos;
    return *decided && text[first] == '{';
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool startsAsJsonObject(const std::string& body) {
    bool decided = false;
    return firstByteOpensObject(body, &decided);
}

bool fileStartsAsJsonObject(int fd) {
    std::string head;
    off_t offset = 0;
    for (;;) {
        char chunk[kSniffChunkBytes];
        const ssize_t n = ::pread(fd, chunk, sizeof(chunk), offset);
        if (n <= 0) {
            return false;
        }
        offset += n;
        // Only the mark and white space are kept between steps: the text stays small.
        head.append(chunk, static_cast<size_t>(n));
        bool decided = false;
        const bool opens = firstByteOpensObject(head, &decided);
        if (decided) {
            return opens;
        }
        head = head.substr(0, std::min<size_t>(head.size(), kByteOrderMarkLength));
    }
}

UploadForm readUploadForm(const std::string& body) {
    return readForm(body);
}

UploadForm readUploadFormFromFile(int fd) {
    const int own = ::dup(fd);
    if (own < 0) {
        return UploadForm();
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(own, "rb"));
    if (!file) {
        ::close(own);
        return UploadForm();
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, kParseBufferBytes);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return UploadForm();
    }
    return readForm(file.get());
}

}  // namespace korvax::data
