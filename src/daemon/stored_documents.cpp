#include "daemon/stored_documents.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/peer_gone.h"
#include "daemon/daemon_log.h"
#include "daemon/data_daemon.h"

namespace korvax::data {

namespace {

// Logged when the pass storing a request body stopped because its client had gone.
constexpr const char* kBodyPassStoppedLog =
    "[ZaveVozava] Stopped storing a request body: the client has gone";
// Logged when the pass reading a stored document for an answer stopped so.
constexpr const char* kStoredDocumentStoppedLog =
    "[ZaveVozava] Stopped reading a stored document: the client has gone";

// Runs `step(done)`, a pread or pwrite of the bytes from `done` on, until `size` bytes are
// moved: 0, else the errno that stopped it (EIO for a step that moved nothing).
template <typename Step>
int moveWhole(size_t size, Step step) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

bool AnswerText::write(const char* data, size_t size) {
    if (size == 0) {
        return true;
    }
    if (!file_.valid() && open_file_ && size_ + size > memory_bytes_ && !toFile()) {
        return false;
    }
    if (!file_.valid()) {
        text_.append(data, size);
        size_ += size;
        return true;
    }
    if (reserve_ && !reserve_(fileBytes(size_ + size))) {
        refused_ = true;
        return false;
    }
    if (const int error = moveWhole(size,
                                    [&](size_t done) {
                                        return ::pwrite(file_.get(), data + done, size - done,
                                                        static_cast<off_t>(size_ + done));
                                    });
        error != 0) {
        error_ = error;
        return false;
    }
    size_ += size;
    return true;
}

bool AnswerText::toFile() {
    UniqueFd file(open_file_());
    if (!file.valid()) {
        error_ = errno;
        return false;
    }
    file_ = std::move(file);
    // What was kept in memory goes first; the memory is given back.
    std::string kept;
    kept.swap(text_);
    size_ = 0;
    return write(kept.data(), kept.size());
}

int AnswerText::openFile() {
    const int fd = open_file_ ? open_file_() : -1;
    if (fd < 0) {
        error_ = open_file_ ? errno : ENOTSUP;
        errno = error_;
    }
    return fd;
}

bool AnswerText::reserve(uint64_t total_bytes) {
    if (total_bytes > spilled_ && reserve_ &&
        !reserve_(fileBytes(size_) - spilled_ + total_bytes)) {
        refused_ = true;
        return false;
    }
    spilled_ = total_bytes;
    return true;
}

bool AnswerText::truncate(uint64_t size) {
    if (size >= size_) {
        return true;
    }
    if (!file_.valid()) {
        text_.resize(static_cast<size_t>(size));
    } else if (::ftruncate(file_.get(), static_cast<off_t>(size)) != 0) {
        error_ = errno;
        return false;
    }
    size_ = size;
    return true;
}

bool AnswerText::read(uint64_t offset, char* data, size_t size) {
    if (offset > size_ || size > size_ - offset) {
        return false;
    }
    if (!file_.valid()) {
        if (size > 0) {
            std::memcpy(data, text_.data() + offset, size);
        }
        return true;
    }
    if (const int error = moveWhole(size,
                                    [&](size_t done) {
                                        return ::pread(file_.get(), data + done, size - done,
                                                       static_cast<off_t>(offset + done));
                                    });
        error != 0) {
        error_ = error;
        return false;
    }
    return true;
}

ZaveVozava::CanonicalBody ZaveVozava::canonicalRequestBody(const std::string& body,
                                                           JsonLayout layout, int client_fd) {
    CanonicalBody result;
    ReceivedBody& received = currentRequestBody();
    if (!received.streamed_document || received.file < 0 || !body_policy_) {
        JsonInput input(body.data(), body.size());
        // The text goes to its room as it is written, not first to the writer's buffer.
        DocumentTextSink sink(input);
        const CanonicalPass pass = writeCanonicalJson(input, sink, layout);
        result.status = pass.status;
        result.error = pass.error;
        result.text = std::move(sink.text());
        return result;
    }
    // From the body's file to a file of its own beside the tenant trees (where the body's is),
    // which the write links into place: both count in the temporary upload space as the
    // body does.
    BudgetHold& spool_hold = received.spool;
    const uint64_t held_before = spool_hold.bytes();
    const auto spoolTo = [&spool_hold, held_before](uint64_t total) {
        return spool_hold.growTo(held_before + total);
    };
    // Long strings are read beside the parser, which would hold each twice; a text refused so
    // is read again as it is, since the parser's error names its place in the text.
    // A pass of a large body takes a while and files of its size: once its client has gone it
    // stops there, and its files go with it.
    const auto client_gone = [client_fd] { return peerHasGone(client_fd); };
    auto stored = std::make_unique<AnswerText>(0, body_policy_->open_body_file, spoolTo);
    JsonInput aside(received.file);
    aside.readLongStringsAside(kLongJsonStringBytes);
    CanonicalPass pass =
        writeCanonicalJson(aside, *stored, layout, stored->spill(), nullptr, client_gone);
    if (pass.status == 400 && aside.longStringsReadAside() > 0) {
        stored.reset();
        stored = std::make_unique<AnswerText>(0, body_policy_->open_body_file, spoolTo);
        JsonInput input(received.file);
        pass = writeCanonicalJson(input, *stored, layout, stored->spill(), nullptr, client_gone);
    }
    if (pass.stopped) {
        // Its files, and their room in the temporary upload space, are let go now.
        stored.reset();
        spool_hold.shrinkTo(held_before);
        logInfo(kBodyPassStoppedLog);
        result.status = pass.status;
        result.error = pass.error;
        return result;
    }
    if (pass.status != 0 && stored->refused()) {
        result.status = 503;
        result.error = kUploadSpoolBusy;
        return result;
    }
    result.status = pass.status;
    result.error = pass.error;
    if (stored->file() >= 0) {
        result.file = stored->takeFile();
    } else {
        result.text = std::move(stored->text());  // an empty text never reaches a file
    }
    return result;
}

ZaveVozava::StoredDocumentRead ZaveVozava::writeStoredDocument(
    int client_fd, const std::string& tenant_id, const std::string& path, AnswerText& answer,
    JsonLayout layout, const JsonShownForm* shown) {
    BudgetHold& spool_hold = currentRequestBody().spool;
    const uint64_t held_before = spool_hold.bytes();
    // The object store's copy is given back however the pass ends, a memory refusal included
    // (a listing goes on to its next record).
    struct SpoolGivenBack {
        BudgetHold& hold;
        uint64_t bytes;
        ~SpoolGivenBack() { hold.shrinkTo(bytes); }
    } given_back{spool_hold, held_before};
    // Long strings are read beside the parser, which would hold each twice and the writer once
    // more: a document is read back within what its write took. The parser's verdict is the
    // same either way, and a read reports no position in the text. A large document takes a
    // while and files of its size: once its client has gone the pass stops there.
    const auto client_gone = [client_fd] { return peerHasGone(client_fd); };
    const auto pass = [&](JsonInput& input) {
        input.readLongStringsAside(kLongJsonStringBytes);
        return writeCanonicalJson(input, answer, layout, answer.spill(), shown, client_gone);
    };
    // A file that cannot be opened is unreadable where something is stored under its path (a
    // folder, say), else missing (a tenant without a tree of its own included).
    const auto notOpened = [&] {
        return storageStat(tenant_id, path).success ? StoredDocumentRead::kUnreadable
                                                    : StoredDocumentRead::kMissing;
    };
    uint64_t refused_bytes = 0;
    CanonicalPass written;
    {
        const OpenedFile opened = openStoredFile(tenant_id, path, &refused_bytes);
        if (opened.success && opened.bytes) {
            JsonInput input(opened.bytes->data(), opened.bytes->size());
            written = pass(input);
        } else if (opened.success) {
            JsonInput input(opened.file.get());
            written = pass(input);
        } else if (opened.unsupported) {
            const StorageResult read = storageRead(StorageReadRequest{tenant_id, path});  // whole
            if (!read.success) {
                return read.missing ? StoredDocumentRead::kMissing : notOpened();
            }
            JsonInput input(read.data.data(), read.data.size());
            written = pass(input);
        } else {
            return notOpened();
        }
    }
    if (written.status == 0) {
        return StoredDocumentRead::kWritten;
    }
    if (written.stopped) {
        logInfo(kStoredDocumentStoppedLog);
        return StoredDocumentRead::kStopped;
    }
    if (written.nesting_too_deep) {
        return StoredDocumentRead::kTooDeep;
    }
    if (written.status == 400) {
        return StoredDocumentRead::kNotJson;
    }
    return written.input_unreadable ? StoredDocumentRead::kUnreadable : StoredDocumentRead::kFailed;
}

AnswerText ZaveVozava::answerText() {
    BudgetHold& spool_hold = currentRequestBody().spool;
    const uint64_t held_before = spool_hold.bytes();
    std::function<int()> open_file;
    if (body_policy_) {
        open_file = body_policy_->open_body_file;
    }
    return AnswerText(kAnswerInMemoryBytes, std::move(open_file),
                      [&spool_hold, held_before](uint64_t total) {
                          return spool_hold.growTo(held_before + total);
                      });
}

void ZaveVozava::sendAnswerText(int client_fd, int status_code, AnswerText& answer,
                                const std::string& content_type) {
    if (answer.file() >= 0) {
        sendFileResponse(client_fd, status_code, answer.file(), static_cast<int64_t>(answer.size()),
                         content_type);
    } else {
        sendResponse(client_fd, status_code, answer.text(), content_type);
    }
}

void ZaveVozava::sendAnswerFailure(int client_fd, const AnswerText& answer) {
    if (answer.refused()) {
        sendError(client_fd, 503, kUploadSpoolBusy);
    } else {
        sendError(
            client_fd, 500,
            std::string(kAnswerNotWritten) + std::strerror(answer.error() ? answer.error() : EIO));
    }
}

bool ZaveVozava::answerUnwrittenDocument(int client_fd, StoredDocumentRead read,
                                         const AnswerText& answer, const std::string& not_found) {
    switch (read) {
        case StoredDocumentRead::kMissing:
            sendError(client_fd, 404, not_found);
            return true;
        case StoredDocumentRead::kFailed:
        case StoredDocumentRead::kUnreadable:
            sendAnswerFailure(client_fd, answer);
            return true;
        case StoredDocumentRead::kStopped:
            return true;  // nobody to answer
        case StoredDocumentRead::kWritten:
        case StoredDocumentRead::kNotJson:
        case StoredDocumentRead::kTooDeep:
            break;
    }
    return false;
}

}  // namespace korvax::data
