// The rules every URL of a peer is read by, as tables: how credentials are masked (in URLs and in
// texts that quote them), how a URL holding the mask is meant, where paths join a configured URL,
// and which addresses a repository may be cloned from.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "common/clone_urls.h"
#include "common/curl_transfer.h"
#include "common/url_credentials.h"
#include "daemon/controller_messages.h"
#include "kq_test/invisible_characters.h"

namespace korvax::data {
namespace {

// Fragments, the parameter names forges and object stores use, and a password holding an
// unencoded "/" are masked as every other credential; the rest of each URL is kept.
TEST(UrlMasks, FragmentsForgeAndStoreParametersAndSlashedPasswordsAreMasked) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/cb#access_token=AT1&token_type=bearer",
         "https://h/cb#access_token=***&token_type=bearer"},
        {"https://h/#/cb?access_token=AT2", "https://h/#/cb?access_token=***"},
        {"https://h/#section", "https://h/#section"},
        {"https://gl.example/api/v4/projects?private_token=PT3",
         "https://gl.example/api/v4/projects?private_token=***"},
        {"https://h/r?oauth_token=OT4&x=1", "https://h/r?oauth_token=***&x=1"},
        {"https://b.s3.example/k?X-Amz-Credential=AK%2F1&X-Amz-Signature=SIG5",
         "https://b.s3.example/k?X-Amz-Credential=AK%2F1&X-Amz-Signature=***"},
        {"https://h/k?x-amz-security-token=ST6", "https://h/k?x-amz-security-token=***"},
        {"https://u:pa/PW9@host/", "https://***@host/"},
        {"https://u:pa/b/PW9@host/r.git?x=1", "https://***@host/r.git?x=1"},
        {"https://u:p/w@host#access_token=A", "https://***@host#access_token=***"},
        // No password: a path holding "@" stays, as does a query or fragment before an "@".
        {"https://host/path/@x", "https://host/path/@x"},
        {"https://host:8/p?q=a@b", "https://host:8/p?q=a@b"},
    };
    for (const auto& [url, shown] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(maskUrlCredentials(url), shown);
        EXPECT_EQ(maskUrlCredentialsInText("error at '" + url + "'"), "error at '" + shown + "'");
    }
}

// A peer's reply quoting the path it was asked for (no scheme) is masked as its URL would be.
TEST(UrlMasks, PeerRepliesQuotingPathsAreMaskedInText) {
    const std::pair<std::string, std::string> cases[] = {
        {"Cannot POST /echo404/api/embeddings?token=EMBTOK",
         "Cannot POST /echo404/api/embeddings?token=***"},
        {R"({"error":"no route /x?api_key=K&y=2"})", R"({"error":"no route /x?api_key=***&y=2"})"},
        {"<p>/cb#access_token=AT</p>", "<p>/cb#access_token=***</p>"},
        {"issue #12 is fixed? yes", "issue #12 is fixed? yes"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(maskUrlCredentialsInText(text), shown);
    }
}

// Paths a peer is asked for join the configured URL's path, before its query and fragment.
TEST(UrlPaths, PathsJoinBeforeTheQuery) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h:1/ok?token=X", "http://h:1/ok/api/embeddings?token=X"},
        {"http://h:1", "http://h:1/api/embeddings"},
        {"http://h:1/", "http://h:1//api/embeddings"},  // as written, as before
        {"http://h:1/ctl?token=C&x=1", "http://h:1/ctl/api/embeddings?token=C&x=1"},
        {"http://h:1?token=X", "http://h:1/api/embeddings?token=X"},
        {"http://h:1/p#frag", "http://h:1/p/api/embeddings#frag"},
    };
    for (const auto& [base, joined] : cases) {
        SCOPED_TRACE(base);
        EXPECT_EQ(joinUrlPath(base, "/api/embeddings"), joined);
    }
    // A path with its own query: the base's query first, then the path's.
    const std::pair<std::string, std::string> with_query[] = {
        {"http://h:1/ok?token=X", "http://h:1/ok/r?token=X&page=2"},
        {"http://h:1/ok", "http://h:1/ok/r?page=2"},
        {"http://h:1/ok?token=X#f", "http://h:1/ok/r?token=X&page=2#f"},
        {"http://h:1/ok#f", "http://h:1/ok/r?page=2#f"},
    };
    for (const auto& [base, joined] : with_query) {
        SCOPED_TRACE(base);
        EXPECT_EQ(joinUrlPath(base, "/r?page=2"), joined);
    }
    EXPECT_EQ(registrationUrl("http://h/ctl?token=C&x=1"),
              "http://h/ctl/api/v1/data-workers/register?token=C&x=1");
    EXPECT_EQ(heartbeatUrl("http://h/ctl?token=C", "d1"),
              "http://h/ctl/api/v1/data-workers/d1/heartbeat?token=C");
    EXPECT_EQ(deregistrationUrl("http://h?token=C", "d1"),
              "http://h/api/v1/data-workers/d1/deregister?token=C");
}

// A URL holding the mask is never stored as a credential: with the stored URL's scheme, host and
// port each masked part takes the stored one; elsewhere (another port, plain http or another
// transport where the credential went over https), or with nothing stored there, it is refused.
TEST(UrlMasks, AMaskedUrlMeansTheStoredCredentialsOnlyWithTheSameSchemeHostAndPort) {
    struct Case {
        std::string sent;
        std::string stored;
        std::string meant;  // "" where refused
    };
    const std::string repo = "https://user:REPOSECRET@git.example.com/o/r.git";
    const std::vector<Case> cases = {
        {"http://***@127.0.0.1:11434/", "http://admin:hunter2@127.0.0.1:25622/", ""},
        {"http://***@127.0.0.1:25622/", "http://admin:hunter2@127.0.0.1:25622/",
         "http://admin:hunter2@127.0.0.1:25622/"},
        {"http://***@127.0.0.1:25622/v2", "http://admin:hunter2@127.0.0.1:25622/",
         "http://admin:hunter2@127.0.0.1:25622/v2"},
        {"HTTPS://***@Host.Example/v2", "http://t@host.example/v1", ""},
        {"HTTP://***@Host.Example:80/v2", "http://t@host.example/v1",
         "HTTP://t@Host.Example:80/v2"},
        {"http://***@h:080/", "http://t@h/", "http://t@h:080/"},
        {"http://h/e2?token=***&x=2", "http://h/e?x=1&token=Q9", "http://h/e2?token=Q9&x=2"},
        {"http://***@h/e?token=***", "http://u:p@h:1/?token=Q9", ""},
        {"http://***@h:1/e?token=***", "http://u:p@h:1/?token=Q9", "http://u:p@h:1/e?token=Q9"},
        {"http://***@localhost:11434/", "http://admin:hunter2@127.0.0.1:25622/", ""},
        {"http://***@h/", "http://h/", ""},
        {"http://admin:***@h/", "http://admin:pw@h/", ""},
        {"http://h/?token=***", "http://h/?key=K", ""},
        {"http://***@h/", "", ""},
        // A repository's https credentials never go over plain http, ssh or git.
        {"http://***@git.example.com/o/r.git", repo, ""},
        {"ssh://***@git.example.com/o/r.git", repo, ""},
        {"git://***@git.example.com/o/r.git", repo, ""},
        {"https://***@git.example.com:8443/o/r.git", repo, ""},
        {"https://***@git.example.com:443/o/x.git", repo,
         "https://user:REPOSECRET@git.example.com:443/o/x.git"},
        {"ssh://***@h/r", "ssh://git:pw@h:22/r", "ssh://git:pw@h/r"},
        // Without the mask, or written back as shown, the URL is what it says.
        {"http://new:pw@h/", "http://admin:hunter2@h/", "http://new:pw@h/"},
        {"http://***@h/?token=***", "http://u:p@h/?token=T", "http://u:p@h/?token=T"},
        {"http://other/", "http://u:p@h/", "http://other/"},
        {"http://h/?token=x***", "http://h/?token=K", "http://h/?token=x***"},  // a value, no mask
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent + " over " + c.stored);
        const MeantUrl meant = urlMeantBy(c.sent, c.stored);
        EXPECT_EQ(meant.url, c.meant);
        EXPECT_EQ(meant.error, c.meant.empty() ? kUrlHoldsMask : "");
    }
    // Every other way in (a controller, a forge, a provider) refuses the mask outright.
    for (const std::string url : {"http://***@h/", "http://u:***@h/", "http://h/?api_key=***",
                                  "http://h/#access_token=***"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(peerUrlError(url, true), kUrlHoldsMask);
    }
}

// Repository records take the addresses git clones from and nothing else, with the reasons of
// the peer URL check where they apply.
TEST(CloneUrls, OnlyCloneAddressesAreTaken) {
    const std::string control =
        "URL must not hold control characters, blanks or invisible characters";
    const std::string port = "URL port must be a number from 1 to 65535";
    const std::pair<std::string, std::string> cases[] = {
        {"https://forge.example/org/repo.git", ""},
        {"http://u:p@127.0.0.1:3000/org/repo", ""},
        {"ssh://git@forge.example:22/org/repo.git", ""},
        {"git://forge.example/org/repo.git", ""},
        {"git@forge.example:org/repo.git", ""},
        {"forge.example:org/repo.git", ""},
        {"gitea:owner/repo", ""},  // a forge's alias, resolved at the clone
        {"", kUrlMissing},
        {std::string("https://h/r\0x", 12), control + " (U+0000)"},
        {"https://h/r\xe2\x80\xae.git", control + " (U+202E)"},
        {"ext::sh -c touch% pwned", control + " (U+0020)"},
        {"ext::sh", kCloneUrlKind},
        {"file:///etc/passwd", kCloneUrlKind},
        {"FILE:///etc/passwd", kCloneUrlKind},
        {"/srv/repo.git", kCloneUrlKind},
        {"./repo", kCloneUrlKind},
        {"--upload-pack=touch x", control + " (U+0020)"},
        {"--upload-pack=touch", kUrlStartsWithDash},
        {"-oProxyCommand=x:y", kUrlStartsWithDash},
        {"ssh://-oProxyCommand=x/r", kUrlStartsWithDash},
        {"ssh://-oProxyCommand=x:1/@h", kUrlStartsWithDash},
        {"git@-oProxyCommand=x:r", kUrlStartsWithDash},
        {"javascript:alert(1)", kCloneUrlKind},
        {"JavaScript:alert(1)", kCloneUrlKind},
        {"data:text/html,x", kCloneUrlKind},
        {"gopher://h/_x", kCloneUrlKind},
        {"https:///r", kUrlWithoutHost},
        {"ssh:///r", kUrlWithoutHost},
        {":r", kUrlWithoutHost},
        {"https://u:p@ss@h/r", kUrlUserInfoHoldsAt},
        {"https://***@h/r", kUrlHoldsMask},
        // git runs a helper for "transport::address" wherever the "::" stands.
        {"h.example:ext::x", kCloneUrlKind},
        {"git@h.example:o/r::x", kCloneUrlKind},
        // A port is a number from 1 to 65535, never what ssh would read as an option.
        {"ssh://h.example:-p/x", port + " (-p)"},
        {"ssh://git@h.example:-oProxyCommand=xyz/r", port + " (-oProxyCommand=x...)"},
        {"git://h.example:0/x", port + " (0)"},
        {"https://h.example:99999/x", port + " (99999)"},
        {"http://h.example:8o/x", port + " (8o)"},
        {"ssh://h.example:65536/x", port + " (65536)"},
        {"ssh://h.example:65535/x", ""},
        // Where the port libcurl and git read is part of a password holding "/", the refusal
        // shows it masked, as every answer shows the password.
        {"https://u:pa/PW9Qz7@127.0.0.1:1/o/r4.git", port + " (***)"},
        {"ssh://u:pa/PW9Qz7@h.example/o/r4.git", port + " (***)"},
        // Nor anything else before the last "@": git reads "#", "?" and "/" there as part of
        // the password, whatever libcurl makes of them.
        {"https://u:Pw9#Xq7LkZ@h:0/x", port + " (***)"},
        {"https://u:Kx7q?PW9Qz7@127.0.0.1/o/r4.git", port + " (***)"},
        {"ssh://u:Kx7q#PW9Qz7@h.example/o/r4.git", port + " (***)"},
        {"git://u:Kx7q?PW9Qz7@h.example:1/x", port + " (***)"},
        {"ssh://git@h.example:p4ssw/o/r4@x", port + " (***)"},
        {"ssh://h.example:p4ssw/o/r4", port + " (p4ssw)"},
        {"git://h.example:9418/x", ""},
        {"https://[::1]:8443/x", ""},
        {"https://h.example:/x", ""},  // the scheme's default, as libcurl and git read it
        // A user, where one is written, has a name.
        {"@h:p", kUrlUserEmpty},
        {"ssh://@h.example/x", kUrlUserEmpty},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(cloneUrlError(url), error);
    }
    // Every peer URL is held to the same port rule.
    EXPECT_EQ(peerUrlError("http://127.0.0.1:99999/", true), port + " (99999)");
    EXPECT_EQ(peerUrlError("http://127.0.0.1:0/", true), port + " (0)");
    EXPECT_EQ(peerUrlError("http://u:pa/PW9Qz7@127.0.0.1:1/v1", true), port + " (***)");
    EXPECT_EQ(peerUrlError("https://u:Kx7q?PW9Qz7@127.0.0.1/v1", true), port + " (***)");
    EXPECT_EQ(peerUrlError("https://u:Pw9#Xq7LkZ@h:0/x", true), port + " (***)");
    EXPECT_EQ(peerUrlError("http://u:p@[::1]:11434/v1?token=T", true), "");
    // Where a host allows local paths.
    EXPECT_EQ(cloneUrlError("/srv/repo.git", true), "");
    EXPECT_EQ(cloneUrlError("file:///srv/repo.git", true), "");
    EXPECT_EQ(cloneUrlError("javascript:alert(1)", true), kCloneUrlKind);
    EXPECT_EQ(cloneUrlError("/srv/re\xe2\x80\x8bpo", true), control + " (U+200B)");
}

// Every control, blank and invisible code point the peer URL check refuses, the clone check
// refuses too, by name, in every kind of address.
TEST(CloneUrls, EveryRefusedCodePointIsRefusedInEveryKindOfAddress) {
    std::vector<CodePointRange> ranges(std::begin(kBlankOrControlCodePoints),
                                       std::end(kBlankOrControlCodePoints));
    ranges.insert(ranges.end(), std::begin(kInvisibleCodePoints), std::end(kInvisibleCodePoints));
    size_t checked = 0;
    for (const CodePointRange& range : ranges) {
        for (uint32_t cp = range.first; cp <= range.last; ++cp) {
            const std::string c = kq_test::utf8Of(cp);
            const std::string name = refusedUrlCharacter(c);
            ASSERT_FALSE(name.empty()) << cp;
            for (const std::string& url :
                 {"https://h/r" + c, "git@h:o/r" + c, "ssh://h" + c + "/r", c + "https://h/r"}) {
                EXPECT_EQ(cloneUrlError(url),
                          std::string(kUrlHoldsControlBytes) + " (" + name + ")")
                    << name;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 4000u);
}

}  // namespace
}  // namespace korvax::data
