#pragma once

// JSON documents that flow from a request body to a stored file, and from stored files to an
// answer, in their stored form (common/canonical_json.h) without being built whole. The text
// they make waits in memory while it is small and in an anonymous file once it is not, so a
// document of any size costs the request about its largest object's members, not its parsed
// form.

#include <cstdint>
#include <functional>
#include <string>

#include "common/canonical_json.h"
#include "storage/confined_tree.h"

namespace korvax::data {

// Answer text kept in memory; past this it moves to a file (AnswerText).
inline constexpr uint64_t kAnswerInMemoryBytes = 1024 * 1024;

// The stored layouts: task outputs and listings compact, swarm documents as the storage service
// writes its own (document_text.h).
inline constexpr JsonLayout kCompactLayout{0, 0};
// 500 of an answer whose file could not be written, followed by the system's reason.
inline constexpr const char* kAnswerNotWritten = "Failed to write the answer: ";

// Text written piece by piece: in memory up to `memory_bytes`, then (everything so far moved
// there) in the file `open_file` makes, each new byte of it first granted by `reserve` (asked
// with the file's whole size and any sort file's). Without `open_file` it stays in memory
// whatever its size. The same room keeps the sort files of the passes that write to it.
class AnswerText : public JsonSink, public JsonSpill {
  public:
    AnswerText(uint64_t memory_bytes, std::function<int()> open_file,
               std::function<bool(uint64_t total_bytes)> reserve)
        : memory_bytes_(memory_bytes),
          open_file_(std::move(open_file)),
          reserve_(std::move(reserve)) {}
    bool write(const char* data, size_t size) override;
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    bool takesBack() const override { return true; }
    uint64_t writtenBytes() const override { return size_; }
    bool readBack(uint64_t offset, char* data, size_t size) override {
        return read(offset, data, size);
    }
    bool dropFrom(uint64_t offset) override { return truncate(offset); }
    // Drops everything after the first `size` bytes (a piece that turned out unusable).
    bool truncate(uint64_t size);
    // The room for a pass's sort file, or nullptr where there is no file to keep it in.
    JsonSpill* spill() { return open_file_ ? this : nullptr; }
    int openFile() override;
    bool reserve(uint64_t total_bytes) override;
    // The `size` bytes written at `offset`, into `data`; false when not all of them were
    // written or the file could not be read (error() then says why).
    bool read(uint64_t offset, char* data, size_t size);
    uint64_t size() const { return size_; }
    // The file holding the text, or -1 while it is in memory (then in text()).
    int file() const { return file_.get(); }
    UniqueFd takeFile() { return std::move(file_); }
    std::string& text() { return text_; }
    // errno of the last failure to make or write the file; 0 when the reserve refused or none.
    int error() const { return error_; }
    bool refused() const { return refused_; }

  private:
    bool toFile();
    // Bytes in files: the text's, once it is in one, and the sort file's.
    uint64_t fileBytes(uint64_t text_bytes) const {
        return (file_.valid() ? text_bytes : 0) + spilled_;
    }

    const uint64_t memory_bytes_;
    std::function<int()> open_file_;
    std::function<bool(uint64_t)> reserve_;
    std::string text_;
    UniqueFd file_;
    uint64_t size_ = 0;
    uint64_t spilled_ = 0;  // the sort file's size
    int error_ = 0;
    bool refused_ = false;
};

}  // namespace korvax::data
