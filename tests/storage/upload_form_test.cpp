// The JSON form of upload bodies, read without building a document: which bodies are the form,
// what each member gives, and the same answers from a body held in a file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "storage/upload_form.h"

namespace korvax::data {
namespace {

struct FormCase {
    const char* name;
    std::string body;
    bool is_object;
    const char* data;  // nullptr: no text "data"
    bool metadata_texts;
};

UploadForm fromFile(const std::string& body) {
    const int fd = memfd_create("body", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    UploadForm form = readUploadFormFromFile(fd);
    ::close(fd);
    return form;
}

TEST(UploadForm, ReadsTheFormFromMemoryAndFromFilesAlike) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const FormCase cases[] = {
        {"the form", R"({"data":"hello","content_type":"text/plain","metadata":{"k":"v"}})", true,
         "hello", true},
        {"escapes are decoded", R"({"data":"a\"b\u00e9\n"})", true, "a\"b\xc3\xa9\n", false},
        {"a byte order mark and blanks first", "\xEF\xBB\xBF \n{\"data\":\"x\"}", true, "x", false},
        {"the last of a repeated member", R"({"data":"one","data":"two"})", true, "two", false},
        {"data that is no text", R"({"data":5})", true, nullptr, false},
        {"metadata holding a number", R"({"data":"x","metadata":{"k":1}})", true, "x", false},
        {"metadata nested", R"({"data":"x","metadata":{"k":{"a":"b"}}})", true, "x", false},
        {"other members skipped, however nested", R"({"pad":[[{"data":"no"}]],"data":"yes"})", true,
         "yes", false},
        {"an array", R"(["data"])", false, nullptr, false},
        {"not JSON", R"({"data":"x")", false, nullptr, false},
        {"text after the object", R"({"data":"x"} {})", false, nullptr, false},
        {"nested too deep", "{\"pad\":" + deep + ",\"data\":\"x\"}", false, nullptr, false},
    };
    for (const FormCase& c : cases) {
        for (const bool in_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (in_file ? " (file)" : " (memory)"));
            const UploadForm form = in_file ? fromFile(c.body) : readUploadForm(c.body);
            EXPECT_EQ(form.is_object, c.is_object);
            EXPECT_EQ(form.data.is_text, c.data != nullptr);
            if (c.data != nullptr) {
                EXPECT_EQ(form.data.text, c.data);
            }
            EXPECT_EQ(form.metadata_present && form.metadata_texts, c.metadata_texts);
        }
    }
}

TEST(UploadForm, OnlyBodiesThatOpenAnObjectAreCandidates) {
    const struct {
        std::string body;
        bool opens;
    } cases[] = {
        {"{}", true},   {" \t\r\n{", true}, {"\xEF\xBB\xBF{", true},
        {"[1]", false}, {"", false},        {std::string(10000, ' ') + "{", true},
        {"x{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20));
        EXPECT_EQ(startsAsJsonObject(c.body), c.opens);
        const int fd = memfd_create("body", MFD_CLOEXEC);
        ASSERT_EQ(::write(fd, c.body.data(), c.body.size()), static_cast<ssize_t>(c.body.size()));
        EXPECT_EQ(fileStartsAsJsonObject(fd), c.opens);
        ::close(fd);
    }
}

}  // namespace
}  // namespace korvax::data
