// The C libraries' process-wide state, set up at start (see library_state.h).
#include "daemon/library_state.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/store.h>

#include <array>
#include <mutex>

namespace korvax::data {
namespace {

// Room for the host's name (POSIX: at most HOST_NAME_MAX, 64 on Linux) and its end.
constexpr size_t kHostNameBuffer = 256;
// Bytes of the first draw from each of OpenSSL's random generators.
constexpr size_t kFirstRandomBytes = 16;
// Room for the text of the running user's record (getpwuid_r).
constexpr size_t kUserRecordBuffer = 16 * 1024;

// The resolver's configuration and the name service modules for hosts and users, loaded by one
// lookup of each (getaddrinfo of the host's name, as the daemon's status does; the running user,
// as libpq's default user name asks).
void setUpNameServices() {
    (void)res_init();
    std::array<char, kHostNameBuffer> host{};
    const char* name = gethostname(host.data(), host.size() - 1) == 0 ? host.data() : "localhost";
    for (const int family : {AF_INET, AF_UNSPEC}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
            freeaddrinfo(found);
        }
    }
    passwd record{};
    passwd* user = nullptr;
    std::array<char, kUserRecordBuffer> text{};
    (void)getpwuid_r(getuid(), &record, text.data(), text.size(), &user);
}

template <typename Algorithm>
void noAlgorithm(Algorithm* /*algorithm*/, void* /*argument*/) {}

// OpenSSL's configuration, texts, providers (every algorithm of every kind registered with its
// names, as a first fetch of each kind would do in a transfer), primary random generator and the
// main thread's, and the tables a TLS client context loads.
void setUpOpenSsl() {
    (void)OPENSSL_init_ssl(
        OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr);
    (void)OPENSSL_init_crypto(
        OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
        nullptr);
    EVP_MD_do_all_provided(nullptr, noAlgorithm<EVP_MD>, nullptr);
    EVP_CIPHER_do_all_provided(nullptr, noAlgorithm<EVP_CIPHER>, nullptr);
    EVP_MAC_do_all_provided(nullptr, noAlgorithm<EVP_MAC>, nullptr);
    EVP_KDF_do_all_provided(nullptr, noAlgorithm<EVP_KDF>, nullptr);
    EVP_RAND_do_all_provided(nullptr, noAlgorithm<EVP_RAND>, nullptr);
    EVP_KEYMGMT_do_all_provided(nullptr, noAlgorithm<EVP_KEYMGMT>, nullptr);
    EVP_KEYEXCH_do_all_provided(nullptr, noAlgorithm<EVP_KEYEXCH>, nullptr);
    EVP_SIGNATURE_do_all_provided(nullptr, noAlgorithm<EVP_SIGNATURE>, nullptr);
    EVP_ASYM_CIPHER_do_all_provided(nullptr, noAlgorithm<EVP_ASYM_CIPHER>, nullptr);
    EVP_KEM_do_all_provided(nullptr, noAlgorithm<EVP_KEM>, nullptr);
    OSSL_ENCODER_do_all_provided(nullptr, noAlgorithm<OSSL_ENCODER>, nullptr);
    OSSL_DECODER_do_all_provided(nullptr, noAlgorithm<OSSL_DECODER>, nullptr);
    OSSL_STORE_LOADER_do_all_provided(nullptr, noAlgorithm<OSSL_STORE_LOADER>, nullptr);
    (void)RAND_status();
    std::array<unsigned char, kFirstRandomBytes> bytes{};
    (void)RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    (void)RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size()));
    if (SSL_CTX* context = SSL_CTX_new(TLS_client_method())) {
        (void)SSL_CTX_set_default_verify_paths(context);
        SSL_free(SSL_new(context));
        SSL_CTX_free(context);
    }
}

}  // namespace

void setUpProcessWideLibraryState() {
    static std::once_flag once;
    std::call_once(once, [] {
        setUpNameServices();
        // libcurl sets up OpenSSL through it too; then what it leaves to first uses.
        (void)curl_global_init(CURL_GLOBAL_DEFAULT);
        setUpOpenSsl();
    });
}

}  // namespace korvax::data
