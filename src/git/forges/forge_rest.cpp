/*
 * Builds request paths for the forges' REST calls and turns their JSON replies into the shared
 * record types. RestPath collects text piece by piece and remembers the first refused value
 * instead of throwing, so a caller chains the pieces and then tests ok() before using str(). On
 * the reply side the field readers all go through jsonMember, which makes absent and null the
 * same, and the record readers are composed from them. A field of the wrong type ends the whole
 * read with an exception, so no half-filled record is returned.
 */
#include "git/forges/forge_rest.h"

#include "common/percent_decoding.h"

namespace korvax::git {

namespace {

using json = nlohmann::json;

// "name"/"email" of the object `key` inside `parent`, when `parent` has it.
void readPerson(const json& parent, const char* key, std::string& name, std::string& email) {
    // When the object is missing, both outputs keep the values they had.
    if (const json* person = jsonMember(parent, key)) {
        name = jsonText(*person, "name");
        email = jsonText(*person, "email");
    }
}

}  // namespace

std::string percentEncode(const std::string& value, bool keep_slash) {
    return data::percentEncodeUrlBytes(value, keep_slash);
}

RestPath& RestPath::lit(const std::string& text) {
    text_ += text;
    return *this;
}

// Splits at each "/" and tests the pieces in turn: "a/../b" yields "a", then "..", which is
// refused. Only whole pieces count, so "..a" and "v1.2" pass, as do empty pieces. Percent-encoding
// could not do this job, since "." is an unreserved character and stays as it is.
void RestPath::refuseDotSegments(const std::string& value) {
    size_t start = 0;
    while (true) {
        const size_t end = value.find('/', start);
        // For the last piece `end` is npos; the subtraction then gives a count past the end of the
        // text, which substr cuts to what is left.
        const std::string segment = value.substr(start, end - start);
        if ((segment == "." || segment == "..") && error_.empty()) {
            error_ =
                "Invalid path segment: \"" + segment + "\" is not allowed in \"" + value + "\"";
        }
        if (end == std::string::npos) {
            return;
        }
        start = end + 1;
    }
}

RestPath& RestPath::seg(const std::string& value) {
    return whole(value);
}

// "docs/a b.md" is appended as "docs/a%20b.md". The text is appended even when the value is
// refused, so str() alone does not show that the path is invalid.
RestPath& RestPath::segs(const std::string& value) {
    refuseDotSegments(value);
    text_ += percentEncode(value, true);
    return *this;
}

// "group/app" becomes "group%2Fapp", one segment to a server that splits before decoding. The dot
// test runs on the raw value, while its slashes are still visible.
RestPath& RestPath::whole(const std::string& value) {
    refuseDotSegments(value);
    text_ += percentEncode(value);
    return *this;
}

// query("page", 2) followed by query("q", "a b") appends "?page=2&q=a%20b". The name is not
// encoded, so it should be fixed text. A "?" added through lit() is not noticed by has_query_, and
// the next parameter would begin with a second one.
RestPath& RestPath::query(const std::string& name, const std::string& value) {
    text_ += has_query_ ? "&" : "?";
    has_query_ = true;
    text_ += name + "=" + percentEncode(value);
    return *this;
}

RestPath& RestPath::query(const std::string& name, int value) {
    return query(name, std::to_string(value));
}

json textArray(const std::vector<std::string>& texts) {
    // Starting from an explicit array makes an empty list serialise as [] and not as null.
    json array = json::array();
    for (const auto& text : texts) {
        array.push_back(text);
    }
    return array;
}

std::string issueStateText(IssueState state) {
    switch (state) {
        case IssueState::Closed:
            return "closed";
        case IssueState::All:
            return "all";
        case IssueState::Open:
            break;
    }
    return "open";
}

std::string mergeMethodText(MergeMethod method) {
    switch (method) {
        case MergeMethod::Squash:
            return "squash";
        case MergeMethod::Rebase:
            return "rebase";
        case MergeMethod::Merge:
            break;
    }
    return "merge";
}

// The result can be shorter than `events`, so positions in the two lists need not match.
json webhookEventTexts(const std::vector<WebhookEvent>& events) {
    json texts = json::array();
    for (const WebhookEvent event : events) {
        const std::string text = webhookEventText(event);
        if (!text.empty()) {
            texts.push_back(text);
        }
    }
    return texts;
}

// Inverts webhookEventText by trying the values from Push to Release, so the names are kept in one
// place. An event whose value lies outside that range is not found even if it has a name. Empty
// names are skipped, so an empty `text` matches nothing, and `event` is left untouched on failure.
bool webhookEventFromText(const std::string& text, WebhookEvent& event) {
    for (int value = static_cast<int>(WebhookEvent::Push);
         value <= static_cast<int>(WebhookEvent::Release); ++value) {
        const auto candidate = static_cast<WebhookEvent>(value);
        const std::string name = webhookEventText(candidate);
        if (!name.empty() && name == text) {
            event = candidate;
            return true;
        }
    }
    return false;
}

// The pointer refers into `object`, so it is valid only while that JSON value lives unchanged.
const json* jsonMember(const json& object, const char* key) {
    if (!object.is_object()) {
        // Raises the JSON library's type error for a keyed lookup on a non-object.
        (void)object.value(key, json());
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// The fallback replaces a missing value only: an empty string in the reply is returned as the
// empty string.
std::string jsonText(const json& object, const char* key, const std::string& fallback) {
    const json* value = jsonMember(object, key);
    return value == nullptr ? fallback : value->get<std::string>();
}

int32_t jsonInt(const json& object, const char* key, int32_t fallback) {
    const json* value = jsonMember(object, key);
    return value == nullptr ? fallback : value->get<int32_t>();
}

bool jsonFlag(const json& object, const char* key, bool fallback) {
    const json* value = jsonMember(object, key);
    return value == nullptr ? fallback : value->get<bool>();
}

std::string jsonIntId(const json& object) {
    // 64 bits: the ids of large forges have outgrown 32.
    const json* value = jsonMember(object, "id");
    return value == nullptr ? "0" : std::to_string(value->get<int64_t>());
}

Issue readHubIssue(const json& value, bool zero_as_empty) {
    Issue issue;
    issue.id = jsonIntId(value);
    // jsonIntId gives "0" both for a missing id and for a real zero, so with the flag set both
    // become empty.
    if (zero_as_empty && issue.id == "0") {
        issue.id.clear();
    }
    issue.number = jsonInt(value, "number");
    issue.title = jsonText(value, "title");
    issue.body = jsonText(value, "body");
    // Any text other than "closed", and a missing state, counts as open.
    issue.state = jsonText(value, "state") == "closed" ? IssueState::Closed : IssueState::Open;
    if (const json* user = jsonMember(value, "user")) {
        issue.author = RepoOwner::fromJson(*user);
    }
    // Labels that are not an array are ignored without an error, unlike the text and number
    // fields.
    if (const json* labels = jsonMember(value, "labels"); labels != nullptr && labels->is_array()) {
        for (const auto& label : *labels) {
            issue.labels.push_back(Label::fromJson(label));
        }
    }
    issue.html_url = jsonText(value, "html_url");
    issue.comments_count = jsonInt(value, "comments");
    // A forge marks an issue that is a pull request by the key alone, whatever its value.
    issue.is_pull_request = value.contains("pull_request");
    return issue;
}

// Reads the reply as an issue first, since the two share these fields, then adds what only a pull
// request has. The type errors of readHubIssue therefore apply here too. The comment count is read
// but not carried over.
PullRequest readHubPullRequest(const json& value, bool zero_as_empty, bool read_draft) {
    const Issue issue = readHubIssue(value, zero_as_empty);
    PullRequest pull;
    pull.id = issue.id;
    pull.number = issue.number;
    pull.title = issue.title;
    pull.body = issue.body;
    pull.state = issue.state;
    pull.author = issue.author;
    pull.labels = issue.labels;
    pull.html_url = issue.html_url;
    if (const json* head = jsonMember(value, "head")) {
        pull.head_branch = jsonText(*head, "ref");
    }
    if (const json* base = jsonMember(value, "base")) {
        pull.base_branch = jsonText(*base, "ref");
    }
    // GitHub sends null while it is still working out mergeability; that and an absent key both
    // read as true, so true does not prove that a merge will succeed.
    pull.mergeable = jsonFlag(value, "mergeable", true);
    pull.merged = jsonFlag(value, "merged");
    // Without `read_draft` the key is not looked at, and a wrong type in it raises nothing.
    if (read_draft) {
        pull.draft = jsonFlag(value, "draft");
    }
    pull.diff_url = jsonText(value, "diff_url");
    pull.additions = jsonInt(value, "additions");
    pull.deletions = jsonInt(value, "deletions");
    pull.changed_files = jsonInt(value, "changed_files");
    return pull;
}

// "sha" and "html_url" sit on the outer object, while message and people are one level down in
// "commit". Without that inner object those fields keep their defaults.
Commit readHubListCommit(const json& value) {
    Commit commit;
    commit.sha = jsonText(value, "sha");
    if (const json* inner = jsonMember(value, "commit")) {
        commit.message = jsonText(*inner, "message");
        readPerson(*inner, "author", commit.author_name, commit.author_email);
        readPerson(*inner, "committer", commit.committer_name, commit.committer_email);
    }
    commit.html_url = jsonText(value, "html_url");
    return commit;
}

FileContent readHubFile(const json& value, bool listing) {
    FileContent file;
    file.path = jsonText(value, "path");
    file.name = jsonText(value, "name");
    file.sha = jsonText(value, "sha");
    // For a listing element, content and encoding keep their defaults. For a file the content is
    // stored as sent, still encoded, with `encoding` naming the form.
    if (!listing) {
        file.content = jsonText(value, "content");
        file.encoding = jsonText(value, "encoding", "base64");
    }
    file.size = jsonInt(value, "size");
    file.download_url = jsonText(value, "download_url");
    file.html_url = jsonText(value, "html_url");
    return file;
}

WebhookConfig readHubWebhook(const json& value) {
    WebhookConfig hook;
    hook.id = jsonIntId(value);
    if (const json* config = jsonMember(value, "config")) {
        hook.url = jsonText(*config, "url");
        hook.content_type = jsonText(*config, "content_type", "json");
    }
    hook.active = jsonFlag(value, "active", true);
    if (const json* events = jsonMember(value, "events"); events != nullptr && events->is_array()) {
        for (const auto& text : *events) {
            // Holds no value until webhookEventFromText returns true, so it is read only inside
            // the branch. Event names without a WebhookEvent value are dropped, but an element
            // that is not a string raises the type error.
            WebhookEvent event;
            if (webhookEventFromText(text.get<std::string>(), event)) {
                hook.events.push_back(event);
            }
        }
    }
    return hook;
}

WebhookConfig createdWebhook(const json& reply, const std::string& url,
                             const std::vector<WebhookEvent>& events) {
    WebhookConfig hook;
    // The object test comes first because jsonIntId would throw on an empty or array reply; such a
    // reply gives the id "0" instead.
    hook.id = reply.is_object() ? jsonIntId(reply) : "0";
    hook.url = url;
    hook.events = events;
    return hook;
}

// The parts are joined as they are, without encoding, so `web_url` should not end in "/" or the
// address gets two in a row.
std::string httpsCloneUrl(const std::string& web_url, const std::string& owner,
                          const std::string& repo) {
    return web_url + "/" + owner + "/" + repo + ".git";
}

std::string sshCloneUrl(const std::string& web_url, const std::string& owner,
                        const std::string& repo) {
    const size_t scheme_end = web_url.find("://");
    const std::string host =
        scheme_end == std::string::npos ? web_url : web_url.substr(scheme_end + 3);
    return "git@" + host + ":" + owner + "/" + repo + ".git";
}

}  // namespace korvax::git
