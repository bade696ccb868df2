#include "storage/upload_form.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>

#include "common/bounded_json.h"
#include "common/byte_source_iterator.h"
#include "common/json_string_decoder.h"
#include "common/memory_account.h"
#include "common/utf8_check.h"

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

    // `data_to_file`: every top-level "data" text arrives empty, its bytes decoded into the
    // form's data_file.
    explicit FormCollector(UploadForm& form, bool data_to_file = false)
        : form_(form), data_to_file_(data_to_file) {}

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
                member->in_file = data_to_file_ && member == &form_.data;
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
            member->in_file = false;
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
    const bool data_to_file_;
    int depth_ = 0;
    bool top_is_object_ = false;
    bool in_metadata_ = false;
    std::string key_;           // the member of the top-level object being read
    std::string metadata_key_;  // the member of "metadata" being read
};

// Bytes of decoded "data" gathered before each write to its file.
constexpr size_t kDecodedDataChunkBytes = 256 * 1024;
// Longest raw member name of the top-level object that is read for its name: every name the
// form knows ("content_type", escaped however) is shorter; a longer one is none of them.
constexpr size_t kMaxFormKeyRawBytes = 96;
// Bytes of the kept texts asked for at once (see readUploadFormToFile's `charge`), and how many
// bytes of memory each kept byte may take while the parser and the form hold it.
constexpr uint64_t kKeptChargeStepBytes = 64 * 1024;
constexpr uint64_t kKeptMemoryFactor = 3;
// A byte the JSON library never takes inside a string: given to it in place of a string the
// reading found invalid (or gave up), so that the parse fails there.
constexpr char kInvalidStringByte = '\x01';

// The bytes of a form body read from a file, as the JSON parser is given them: the texts the
// form does not keep ("data" and everything the form never looks at) arrive empty, their bytes
// checked as the parser would and "data" decoded into its file. Outside strings it follows the
// nesting just far enough to know which string is which; for text that is not JSON its
// guesses do not matter, as the parser fails on it anyway.
class FormFilter {
  public:
    FormFilter(std::FILE* input, int data_file, const std::function<bool(uint64_t)>& charge)
        : input_(input), data_file_(data_file), charge_(charge) {}

    // The parser reads the filtered bytes through a ByteSourceIterator: the byte at hand, the
    // step past it, and whether the body has none left (which takes the next ones).
    const char& current() const { return out_[out_at_]; }
    void advance() { ++out_at_; }
    bool atEnd() {
        while (out_at_ >= out_.size()) {
            out_.clear();
            out_at_ = 0;
            if (ended_ || !pull()) {
                ended_ = true;
                return true;
            }
        }
        return false;
    }
    int fileError() const { return file_error_; }
    bool memoryRefused() const { return memory_refused_; }
    // Writes what is left of the decoded "data"; false (fileError) when it could not.
    bool flush() {
        if (!decoded_.empty() && file_error_ == 0) {
            size_t at = 0;
            while (at < decoded_.size()) {
                const ssize_t n = ::pwrite(data_file_, decoded_.data() + at, decoded_.size() - at,
                                           static_cast<off_t>(data_offset_));
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    file_error_ = n < 0 ? errno : ENOSPC;
                    break;
                }
                at += static_cast<size_t>(n);
                data_offset_ += static_cast<uint64_t>(n);
            }
        }
        decoded_.clear();
        return file_error_ == 0;
    }

  private:
    // What a string is to the form.
    enum class Role {
        kKey,      // a member name of the top-level object: kept, and read for its name
        kKept,     // a text the form gives (or a name within "metadata"): kept as it is
        kData,     // the text of "data": decoded into the file
        kSkipped,  // a text the form never looks at: checked, not kept
    };

    // Takes the next byte of the body; false at its end.
    bool pull() {
        const int read = std::fgetc(input_);
        if (read == EOF) {
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(read);
        if (in_string_) {
            stringByte(c);
        } else {
            structureByte(c);
        }
        return true;
    }

    void structureByte(unsigned char c) {
        out_.push_back(static_cast<char>(c));
        switch (c) {
            case '"':
                startString();
                break;
            case '{':
            case '[':
                ++depth_;
                if (depth_ == 1) {
                    top_is_object_ = c == '{';
                    expect_key_ = true;
                } else if (depth_ == 2 && top_is_object_ && c == '{' && key_ == "metadata") {
                    in_metadata_ = true;
                }
                break;
            case '}':
            case ']':
                if (depth_ == 2) {
                    in_metadata_ = false;
                }
                --depth_;
                break;
            case ',':
                expect_key_ = expect_key_ || depth_ == 1;
                break;
            case ':':
                if (depth_ == 1) {
                    expect_key_ = false;
                }
                break;
            default:
                break;
        }
    }

    void startString() {
        in_string_ = true;
        decoder_ = JsonStringDecoder();
        escaped_ = false;
        if (depth_ == 1 && top_is_object_ && expect_key_) {
            role_ = Role::kKey;
            key_raw_.clear();
        } else if (depth_ == 1 && top_is_object_ && key_ == "data") {
            role_ = Role::kData;
            // A repeated "data" replaces the one before.
            flush();
            decoded_.clear();
            data_offset_ = 0;
            if (file_error_ == 0 && ::ftruncate(data_file_, 0) != 0) {
                file_error_ = errno;
            }
        } else if ((depth_ == 1 && top_is_object_ &&
                    (key_ == "content_type" || key_ == "filename")) ||
                   (depth_ == 2 && in_metadata_)) {
            role_ = Role::kKept;
        } else {
            role_ = Role::kSkipped;
        }
    }

    void stringByte(unsigned char c) {
        if (role_ == Role::kKey || role_ == Role::kKept) {
            // Handed on as they are (the parser checks them); the end found by the escapes.
            out_.push_back(static_cast<char>(c));
            if (role_ == Role::kKey && key_raw_.size() <= kMaxFormKeyRawBytes) {
                key_raw_.push_back(static_cast<char>(c));
            }
            if (++kept_bytes_ > charged_bytes_) {
                charged_bytes_ += kKeptChargeStepBytes;
                if (!charge_(kKeptMemoryFactor * charged_bytes_)) {
                    memory_refused_ = true;
                    out_.push_back(kInvalidStringByte);
                    ended_ = true;
                    return;
                }
            }
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
                if (role_ == Role::kKey) {
                    endKey();
                }
            }
            return;
        }
        if (c == '"' && decoder_.quoteCloses()) {
            in_string_ = false;
            out_.push_back(decoder_.complete() ? '"' : kInvalidStringByte);
            if (role_ == Role::kData) {
                flush();
            }
            return;
        }
        std::string& sink = role_ == Role::kData ? decoded_ : skipped_;
        if (!decoder_.feed(c, sink)) {
            out_.push_back(kInvalidStringByte);
            ended_ = true;
            return;
        }
        skipped_.clear();
        if (decoded_.size() >= kDecodedDataChunkBytes && !flush()) {
            out_.push_back(kInvalidStringByte);  // the reading ends; fileError tells why
            ended_ = true;
        }
    }

    // The name just read: decoded as the parser will give it, if short enough to be one the
    // form knows.
    void endKey() {
        key_.clear();
        expect_key_ = false;
        if (key_raw_.size() > kMaxFormKeyRawBytes) {
            return;
        }
        JsonStringDecoder decoder;
        std::string name;
        for (size_t i = 0; i + 1 < key_raw_.size(); ++i) {  // without its closing quote
            if (!decoder.feed(static_cast<unsigned char>(key_raw_[i]), name)) {
                return;  // the parser refuses it
            }
        }
        key_ = std::move(name);
    }

    std::FILE* input_;
    const int data_file_;
    const std::function<bool(uint64_t)>& charge_;
    std::string out_;  // bytes for the parser
    size_t out_at_ = 0;
    bool ended_ = false;
    int depth_ = 0;
    bool top_is_object_ = false;
    bool expect_key_ = false;  // the next string at depth 1 is a member name
    bool in_metadata_ = false;
    bool in_string_ = false;
    bool escaped_ = false;  // of a kept string: the byte before was its backslash
    Role role_ = Role::kSkipped;
    JsonStringDecoder decoder_;
    std::string key_raw_;  // the member name being read, as sent
    std::string key_;      // the last member name of the top-level object, decoded
    std::string decoded_;  // decoded "data" bytes not yet written
    std::string skipped_;  // what a skipped text's last byte decoded to (dropped at once)
    uint64_t data_offset_ = 0;
    uint64_t kept_bytes_ = 0;
    uint64_t charged_bytes_ = 0;
    int file_error_ = 0;
    bool memory_refused_ = false;
};

// FormFilter's bytes as the input iterator the JSON parser reads.
using FormFilterIterator = ByteSourceIterator<FormFilter>;

template <typename Input>
UploadForm readForm(Input&& input) {
    UploadForm form;
    FormCollector collector(form);
    bool parsed = false;
    try {
        parsed = parseBoundedJsonSax(std::forward<Input>(input), collector);
    } catch (const MemoryLimitExceeded&) {
        throw;  // the request's memory, not the body's shape: never stored as a plain file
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

// A stream of its own over everything the open file holds, from its start (the file's own
// offset untouched); none when that cannot be had.
std::unique_ptr<std::FILE, FileCloser> openFromStart(int fd) {
    const int own = ::dup(fd);
    if (own < 0) {
        return nullptr;
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(own, "rb"));
    if (!file) {
        ::close(own);
        return nullptr;
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, kParseBufferBytes);
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return nullptr;
    }
    return file;
}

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

UploadForm readUploadFormToFile(int fd, UniqueFd data_file,
                                const std::function<bool(uint64_t kept)>& charge) {
    const std::unique_ptr<std::FILE, FileCloser> file = openFromStart(fd);
    if (!file) {
        return UploadForm();
    }
    FormFilter filter(file.get(), data_file.get(), charge);
    UploadForm form;
    FormCollector collector(form, /*data_to_file=*/true);
    bool parsed = false;
    try {
        parsed = parseBoundedJsonSax(FormFilterIterator(&filter), FormFilterIterator(), collector);
    } catch (const MemoryLimitExceeded&) {
        throw;
    } catch (const std::exception&) {
        parsed = false;  // nested too deep, or the reading failed
    }
    filter.flush();
    UploadForm result;
    result.file_error = filter.fileError();
    result.memory_refused = filter.memoryRefused();
    if (!parsed || !collector.topIsObject() || result.file_error != 0 || result.memory_refused) {
        return result;
    }
    form.is_object = true;
    form.data_file = std::move(data_file);
    return form;
}

UploadForm readUploadFormFromFile(int fd) {
    const std::unique_ptr<std::FILE, FileCloser> file = openFromStart(fd);
    if (!file) {
        return UploadForm();
    }
    return readForm(file.get());
}

}  // namespace korvax::data
