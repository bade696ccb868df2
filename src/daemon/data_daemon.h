#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_store.h"
#include "agents/cicd_pipeline.h"
#include "agents/sandbox.h"
#include "daemon/cross_origin.h"
#include "daemon/daemon_config.h"
#include "daemon/http_request.h"
#include "daemon/sanitize_utf8.h"
#include "daemon/stored_documents.h"
#include "daemon/worker_pool.h"
#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"
#include "git/storage/git_forge_record.h"
#include "nfs/nfs_config.h"
#include "science/science_types.h"
#include "storage/opened_file.h"
#include "storage/storage_types.h"
#include "storage/upload_form.h"

namespace korvax::discovery {
class ClusterDiscovery;
}

namespace korvax::data {

// Services owned by the daemon. Each lives in its subsystem's folder; the daemon holds them
// by shared pointer so that a connection thread that took a snapshot (see loadService) keeps
// its service alive even while `stop` or a route drops the daemon's own reference.
class StorageService;
class TenantKeyStore;
class NFSServer;
class VectorStorageService;
struct VectorStorageConfig;
class ScientificConnector;
class ConnectionPool;
struct WorkerDescription;
struct StorageFigures;

// The tenant of the request being served on this thread, set by the HTTP layer from the
// request's identity headers before every dispatch ("default" when none applies).
extern thread_local std::string tl_current_tenant_id;
// Whether an API key (or bearer token) named that tenant: such a request acts only as far as the
// tenant's record lets its keys (its shared data sources, say).
extern thread_local bool tl_request_by_key;

// The tenant a request names and, when an API key or bearer token named it, that key or token,
// which must then verify (verifyTenantApiKey) before the request goes further.
struct RequestIdentity {
    std::string tenant_id;
    std::string credential;  // empty when a header or the default named the tenant
    // More than one X-API-Key or Authorization header: answered 400 before anything else.
    bool repeated_credential = false;
    // More than one X-Tenant-Id or X-Korvax-Org-Id header (a proxy that appends its own value
    // behind the client's): answered 400 as well.
    bool repeated_tenant_header = false;
    // An X-API-Key and an Authorization bearer token that are not the same text: answered 401.
    bool conflicting_credentials = false;
};

// Connector type names this build can use, in the factory's order ("sqlite", ...).
std::vector<std::string> availableConnectorTypeNames();

// The process-wide daemon object: configuration, services, threads, the HTTP server and every
// route handler. Handlers of a subsystem are defined in that subsystem's folder.
//
// Threads: `initialize`, `start` and `stop` run on the main thread. Route handlers run on the
// connection's own thread, any number at once; they answer only through sendResponse/sendError
// and never close the descriptor.
class ZaveVozava {
  public:
    // The part of an answer a worker could not send without waiting for the client; the event
    // loop sends it when the socket is writable, so no worker waits on a slow reader.
    struct UnsentAnswer {
        std::string bytes;  // sent first
        // Then the bytes of this buffer from shared_offset, shared with whoever keeps them (a
        // stored file of the memory backend) and sent from where they are, never copied (null:
        // none). Let go once sent.
        std::shared_ptr<const std::string> shared;
        size_t shared_offset = 0;
        // Then these bytes (the end of a document around a shared text), once `shared` went.
        std::string after_shared;
        // Then the bytes [file_offset, file_end) of this open file, which the answer owns (-1:
        // none). A download whose client reads slowly is sent from the file, not from memory.
        int file_fd = -1;
        int64_t file_offset = 0;
        int64_t file_end = 0;
        // When the whole answer must have gone; past it (or kSendTimeout without progress) the
        // connection is reset.
        std::chrono::steady_clock::time_point deadline{};
        // The memory the answer keeps (its bytes, and a shared buffer it alone may keep alive),
        // counted in its client's share of the request memory budget until it has gone: a
        // client that stops reading keeps none of it uncounted, and once its unsent answers
        // fill its share its next requests are refused 503. An answer from a file holds none.
        BudgetHold memory;
        bool empty() const {
            return bytes.empty() && !shared && after_shared.empty() && file_fd < 0;
        }
    };
    // A connection a worker is done with, for the event loop to finish.
    struct Handback {
        int fd = -1;
        UnsentAnswer answer;
        // Input was left unread: once the answer is sent, shut our side and read and drop what
        // the client still sends for a moment before closing (closing with unread bytes would
        // reset the connection, and the client could lose the answer).
        bool linger = false;
    };

    // An upload body's write to its file, done off the event loop, that has ended: which
    // connection (its descriptor and the loop's serial number for it) and the errno that
    // stopped it (0: all written).
    struct SpoolWrite {
        int fd = -1;
        uint64_t serial = 0;
        int error = 0;
    };

    static ZaveVozava& getInstance();

    ZaveVozava(const ZaveVozava&) = delete;
    ZaveVozava& operator=(const ZaveVozava&) = delete;
    ~ZaveVozava();

    // Copies the configuration and builds the services that are enabled. A service that fails
    // is logged and left absent; the result is always true. A second call changes nothing.
    bool initialize(const ZaveVozavaConfig& config);
    // Registers with the controller (when configured) and starts the five threads. False only
    // when not initialised; a second call does nothing and returns true.
    bool start();
    // Ends everything `start` began and frees the services and pools. Claims itself atomically:
    // any call after the first, concurrent or later, does nothing.
    void stop();

    // Bytes of the request memory budget held now, by request texts and the work of requests
    // (0 when no request is under way).
    uint64_t requestMemoryInUse() const;

    // Converts one `--add-source` document and adds that source; `id` receives the source id.
    // Throws the conversion's exceptions; false when the source is refused.
    bool addDataSourceFromJson(const nlohmann::json& source, std::string& id);

    // Sleep after a failed heartbeat, given the consecutive failures before it: 5 s doubled per
    // failure, at most 30 s (5, 10, 20, 30, 30, ...). Never negative, never overflows.
    static std::chrono::seconds heartbeatBackoff(int previous_failures);

    // ---- SQL data sources (src/datasources/datasource_service.cpp) -------------------------
    // Usage statistics of one source. The counters change without a lock; last_used and
    // last_error are read and written with sources_mutex held.
    struct SourceMetrics {
        std::atomic<int64_t> queries{0};        // queries and statements that succeeded
        std::atomic<int64_t> errors{0};         // failed ones, and queries that got no connector
        std::atomic<int64_t> total_time_ms{0};  // execution_time_ms of the successful ones
        // Queries and statements that ran on a connector, whatever their outcome: the
        // source's share of total_queries and total_executes.
        std::atomic<int64_t> queries_run{0};
        std::atomic<int64_t> statements_run{0};
        std::chrono::system_clock::time_point last_used{};  // the epoch until first used
        // The last failure of any request: what a request without a key is shown.
        std::string last_error;  // empty until the first failure
        // The last failure of each tenant's keyed requests, by tenant id: all a key of that
        // tenant is shown, as another user's statement may quote what it touched.
        std::map<std::string, std::string> last_error_by_tenant;
    };

    // Where a source to add comes from: a client's request, or the operator's command line at
    // start, which keeps what earlier builds took (an id with look-alike characters is added,
    // with a log line, instead of the source going missing after an upgrade).
    enum class SourceOrigin { kRequest, kCommandLine };
    // Opens the source's pool and keeps it under the source id; false (and a log line) when
    // the source is refused (sourceConfigProblem, for a request sourceIdLookalikeProblem, or
    // its pool would pass the total connection budget), the id is taken or the pool opens no
    // connection. *refusal then holds the 400 message: the problem, or "Failed to add data
    // source: " and the cause (the id is taken, the connector's own connect error with the
    // password masked).
    bool addDataSource(const DataSourceConfig& config, std::string* refusal = nullptr,
                       SourceOrigin origin = SourceOrigin::kRequest);
    // As above, the configuration kept as it is: the service's table and the source's pool
    // share it, never copy it.
    bool addDataSource(std::shared_ptr<const DataSourceConfig> config, std::string* refusal,
                       SourceOrigin origin = SourceOrigin::kRequest);
    // Takes the source out at once and shuts its pool down; false for an unknown id.
    bool removeDataSource(const std::string& source_id);
    // Status `unknown` (and an empty id) for an unknown source.
    DataSourceStatusInfo getDataSourceStatus(const std::string& source_id) const;
    // One status per source in ascending id order, read under a single hold of sources_mutex.
    std::vector<DataSourceStatusInfo> listDataSources() const;
    // What the request being served may do with sources (the thread's tenant and whether a key
    // named it): its tenant's db_access list (empty when the tenant is gone) when a key named
    // the tenant, which is then held to it; nothing for a request without a key, which reaches
    // every source as it is. Every operation below that borrows a connector for a request
    // makes it read-only when that list names the source without ":rw", and every answer that
    // lists or counts sources shows a key only the sources its list names.
    std::optional<std::vector<std::string>> requestDbAccess() const;
    // Why the request being served may not use `source_id` at all although its grant names
    // it, or "": a key held to reading the source (requestHeldToReading) on a source whose login
    // role may act beyond its tables (superuser, server files or programs, ending sessions,
    // replication slots, connections to other servers), which no read-only mode holds back; a
    // key that may write it on a source whose login role reaches other sessions of the server
    // from inside its own (dblink), which nothing of the request's session bounds. As the
    // source's pool last learnt it (at a connect, or at a key's borrow, which asks again and
    // refuses on the connector it lends: queries and statements answer such a refusal with
    // QueryResult::access_refused).
    std::string loginRightsRefusal(const std::string& source_id) const;
    // A connector could be borrowed within 5 s and answered its validation. When the request
    // could not even wait for one (its client's requests already wait in all the workers its
    // part allows), *busy (when given) is set to the busy text it is answered 503 with.
    bool testDataSource(const std::string& source_id, std::string* busy = nullptr);
    // The catalogue; empty for an unknown source. Empty too when it cannot be read (no
    // connector came within 30 s, or a statement reading it failed), and
    // *error (when given)
    // then says why; it is left empty otherwise. *refused (when given) is set when the reason
    // is a read grant that cannot hold on the connector lent (the request's refusal, 403).
    SchemaInfo getSchema(const std::string& source_id, std::string* error = nullptr,
                         bool* refused = nullptr);
    std::vector<std::string> getTables(const std::string& source_id, std::string* error = nullptr,
                                       bool* refused = nullptr);
    // Run one statement on a borrowed connector; failures come back in the result. While it
    // runs, `client_gone` (when given) is asked now and then; once it answers true the
    // statement is cancelled (kClientGoneError). A query's rows go to `rows_to` as they are
    // read when it is given (the result's `rows` stays empty), else into the result.
    QueryResult executeQuery(const QueryRequest& request, const ClientGoneCheck& client_gone = {},
                             const RowSink& rows_to = {});
    QueryResult executeStatement(const ExecuteRequest& request,
                                 const ClientGoneCheck& client_gone = {});

    // ---- Identity ------------------------------------------------------------------------
    // "data-" and 12 random lower-case hex digits; also the random id source of other routes.
    static std::string generateDaemonId();
    // First line of /etc/machine-id, else the host name, else "localhost".
    static std::string generateMachineId();
    // As generateMachineId, reading `machine_id_file` in place of /etc/machine-id.
    static std::string machineIdFrom(const std::string& machine_id_file);
    std::string getHostname() const;
    // The first IPv4 address the host name resolves to; "127.0.0.1" when there is none.
    std::string getLocalIP() const;

    // ---- Status documents ------------------------------------------------------------------
    nlohmann::json getInfo() const;
    nlohmann::json getHealth() const;
    nlohmann::json getMetrics() const;

    // ---- HTTP ------------------------------------------------------------------------------
    // Writes one complete response ("Connection: close"); retries partial sends until done.
    // `extra_headers`: complete header lines, each ending in "\r\n", written as they are.
    static void sendResponse(int client_fd, int status_code, const std::string& body,
                             const std::string& content_type,
                             const std::string& extra_headers = "");
    // Writes one complete response whose body is the `size` bytes of the open file `file_fd`
    // from its start, moved in pieces of kDownloadChunkBytes, so a download holds no more than
    // that in memory for its client. A file that ends early (shrunk while sent) or a client that
    // stops reading ends the connection without the rest.
    static void sendFileResponse(int client_fd, int status_code, int file_fd, int64_t size,
                                 const std::string& content_type,
                                 const std::string& extra_headers = "");
    // Writes one complete response whose body is `body`, shared, not copied: what the client
    // does not take at once is sent from the same bytes by the event loop, which holds them
    // until then (so their keeper may replace or drop them meanwhile). A client that stops
    // reading ends the connection without the rest.
    static void sendSharedResponse(int client_fd, int status_code,
                                   std::shared_ptr<const std::string> body,
                                   const std::string& content_type,
                                   const std::string& extra_headers = "");
    // As sendSharedResponse, of a body that is `before`, the shared text and `after` (a
    // document written around a large text a record keeps): the shared text is never copied.
    static void sendSharedPieces(int client_fd, int status_code, const std::string& before,
                                 std::shared_ptr<const std::string> shared,
                                 const std::string& after, const std::string& content_type);
    // A successfully opened stored file as a 200 answer, from its file or its shared bytes
    // (OpenedFile): no copy of it in the request's memory, whatever its size.
    static void sendOpenedFile(int client_fd, const OpenedFile& opened,
                               const std::string& content_type,
                               const std::string& extra_headers = "");
    // Sends {"error": message} as application/json. Throws the JSON library's type error when
    // the message is not valid UTF-8 (the route guard answers that with 500).
    static void sendError(int client_fd, int status_code, const std::string& message);
    // Splits the request text into method, path (query included) and body.
    static void parseRequest(const std::string& request, std::string& method, std::string& path,
                             std::string& body);
    // Tenant id named by the identity headers of a raw request; "default" when none applies.
    std::string extractTenantFromRequest(const std::string& request) const;
    // The identity rules of extractTenantFromRequest, also telling which key or token applied.
    static RequestIdentity identifyRequest(const std::string& request);

    // Atomic snapshot and replacement of a service slot shared with connection threads.
    template <typename T>
    static std::shared_ptr<T> loadService(const std::shared_ptr<T>& slot) {
        return std::atomic_load(&slot);
    }
    template <typename T>
    static void storeService(std::shared_ptr<T>& slot, std::shared_ptr<T> value) {
        std::atomic_store(&slot, std::move(value));
    }

    // ---- Storage facade (src/storage/storage_facade.cpp) -------------------------------------
    // One way into tenant storage for the other subsystems. With the storage service these
    // forward to it unchanged (a write whose content type or metadata holds CR, LF or NUL is
    // refused first); without it the file operations fail with "Storage service not available"
    // and the others answer false, nothing or zeros. Safe on any thread.
    static constexpr const char* kStorageUnavailable = "Storage service not available";
    StorageResult storageWrite(const StorageWriteRequest& request);
    // Reads an upload body (`body`, or the current request's body file) as the JSON form when
    // it starts as a JSON object and is no larger than kMaxJsonFormUploadBytes (its size taken
    // from the file the body is in); `form` stays empty (is_object false) otherwise, and the
    // body is stored raw. False, with the answer's status and text, when the form cannot be
    // read now: no memory for it in the budget (503). The budget holds the form's memory until
    // `hold` goes.
    bool readUploadForm(const std::string& body, UploadForm* form, BudgetHold* hold, int* status,
                        std::string* error);
    StorageResult storageRead(const StorageReadRequest& request);
    // Answers 200 with the tenant's stored file, sent from where it is stored (sendOpenedFile),
    // or read whole where the backend opens no files; its content type is `content_type`, or when
    // that is empty the file's own (application/octet-stream without one). A file the backend
    // fetches first (an object store) waits in a file of the temporary upload space, counted as
    // this request's: past its client's share of it the answer is 413, without room now 503.
    // False, with nothing sent and the reason in *error, when there is no such file to send.
    bool sendStoredFile(int client_fd, const std::string& tenant_id, const std::string& path,
                        const std::string& content_type, const std::string& extra_headers,
                        std::string* error);
    // Files of the temporary upload space for an answer too large to build in memory (a
    // download an object store fetches first, a query's rows): their bytes count as this
    // request's own, within its client's share, until the request is done. A reservation that
    // fails sets *refused_bytes to what the request would have held. Without the event loop's
    // body policy (in-process use) it opens no files.
    DownloadSpool requestAnswerSpool(uint64_t* refused_bytes);
    // Answers a request whose reservation of `refused_bytes` in requestAnswerSpool failed: 413
    // with `text` and the figures when that is past its client's share, else 503
    // (kUploadSpoolBusy: room may come once other requests are done).
    void sendAnswerSpoolRefusal(int client_fd, const char* text, uint64_t refused_bytes);
    // The tenant's stored file opened for reading (OpenedFile) as sendStoredFile opens it: a
    // file an object store fetches first waits in a file of requestAnswerSpool; when that room
    // is refused, *refused_bytes is what the request would have held.
    OpenedFile openStoredFile(const std::string& tenant_id, const std::string& path,
                              uint64_t* refused_bytes);

    // ---- Stored JSON documents (src/daemon/stored_documents.cpp) ---------------------------
    // The stored form of the request's JSON body in `layout`, written in one streaming pass:
    // from the body's file (a large document, see streamsDocumentBody) to a fresh file beside
    // the tenant trees (for StorageWriteRequest::data_file), else from `body` into `text`.
    // `status` 400 when the body is not JSON or nested too deep (`error` the parser's message),
    // 503 without room in the temporary upload space, 500 when a file failed. A pass from a file
    // stops once the client of `client_fd` has gone (500, kJsonPassStopped, nothing written
    // kept), as a statement is cancelled.
    struct CanonicalBody {
        int status = 0;
        std::string error;
        std::string text;
        UniqueFd file;
    };
    CanonicalBody canonicalRequestBody(const std::string& body, JsonLayout layout, int client_fd);
    enum class StoredDocumentRead {
        kWritten,     // the whole document went to the sink
        kMissing,     // no such file: nothing written
        kNotJson,     // its text is no JSON (or not in the form): part of it may be in the sink
        kTooDeep,     // its text is nested too deep: part of it may be in the sink
        kFailed,      // the sink or its sort file failed: part of it may be in the sink
        kUnreadable,  // it is stored but could not be opened (a folder, say) or read: part of it
                      // may be in the sink
        kStopped,     // its client has gone: the pass stopped there, and nothing is to be answered
    };
    // Writes the tenant's stored JSON document at `path` to `answer` in `layout` (and `shown`
    // where given), streamed from where it is stored, long strings included (read in pieces,
    // never held whole); objects too large to sort in memory are sorted in a file of the
    // answer's room. A memory refusal of the request's account is not caught. The pass of a
    // large document stops once the client of `client_fd` has gone (kStopped), as the pass of a
    // request body does.
    StoredDocumentRead writeStoredDocument(int client_fd, const std::string& tenant_id,
                                           const std::string& path, AnswerText& answer,
                                           JsonLayout layout, const JsonShownForm* shown = nullptr);
    // An answer's text, moved to a file of the temporary upload space (held as this request's)
    // past kAnswerInMemoryBytes.
    AnswerText answerText();
    // Sends `answer` whole, from its file or its text.
    static void sendAnswerText(int client_fd, int status_code, AnswerText& answer,
                               const std::string& content_type);
    // The answer when `answer` refused a write: 503 without room, else 500 with the reason.
    static void sendAnswerFailure(int client_fd, const AnswerText& answer);
    // Answers a writeStoredDocument into `answer` that gave no document: 404 with `not_found`
    // where none is stored, sendAnswerFailure where it could not be read or written, nothing
    // where its client has gone. False, answering nothing, for the reads the caller answers
    // itself: kWritten, and a text that is no JSON or nested too deep.
    static bool answerUnwrittenDocument(int client_fd, StoredDocumentRead read,
                                        const AnswerText& answer, const std::string& not_found);
    StorageResult storageDelete(const std::string& tenant_id, const std::string& path,
                                bool recursive);
    StorageResult storageList(const StorageListRequest& request);
    StorageResult storageStat(const std::string& tenant_id, const std::string& path);
    StorageResult storageMkdir(const std::string& tenant_id, const std::string& path);
    // True when `path` is not in the tenant's storage while the tenant's own tree answers: what
    // a client named does not exist (404), as opposed to a storage that fails (500). Never true
    // without storage or for a tenant the storage service refuses.
    bool storagePathMissing(const std::string& tenant_id, const std::string& path);
    // Tenant changes also replace the tenant's API keys by those its record names.
    bool createTenant(const TenantConfig& tenant);
    bool updateTenant(const TenantConfig& tenant);
    // `force` also removes the tenant's files.
    bool deleteTenant(const std::string& tenant_id, bool force);
    std::optional<TenantConfig> getTenant(const std::string& tenant_id) const;
    std::vector<TenantConfig> listTenants() const;
    TenantUsage getTenantUsage(const std::string& tenant_id) const;
    bool storeSwarmResult(const std::string& tenant_id, const std::string& swarm_id,
                          const nlohmann::json& result);
    std::optional<nlohmann::json> getSwarmResult(const std::string& tenant_id,
                                                 const std::string& swarm_id);
    std::vector<std::string> listSwarms(const std::string& tenant_id);
    // Total size of the filesystem holding the storage path (enabled or not); 0 when unknown.
    uint64_t getStorageCapacityBytes() const;
    // True when `key`, whole, is one of the API keys of the existing tenant `tenant_id`.
    bool verifyTenantApiKey(const std::string& tenant_id, const std::string& key) const;

    // ---- Agent store (src/agents/data_agents_routes.cpp) --------------------------------------
    // Opens agent_store (agent_store.db in data_dir, else under HOME) unless it is open; true
    // when it is open on return. Called at registration and by every data-agents request.
    bool initAgentStorage();
    // One statement without rows, or one SELECT whose rows are appended; see AgentStore.
    bool agentStorageExecute(const std::string& sql, const std::vector<std::string>& params);
    bool agentStorageQuery(const std::string& sql, const std::vector<std::string>& params,
                           std::vector<AgentRow>& rows);
    // ---- Vector storage (src/vector/) ------------------------------------------------------
    // The service exists and runs.
    bool isVectorStorageEnabled() const;
    // {"enabled", "running"} and, with a service, its "metrics" and "health" documents.
    nlohmann::json getVectorMetrics() const;
    // GET and PUT of /api/v1/vector/config: read, start, reconfigure or stop vector storage.
    void handleVectorConfig(int client_fd, const std::string& method, const std::string& body);
    // Serialises every replacement of vector_service (configuration route, start-up, stop) and
    // guards config.vector_enabled, embedding_url and embedding_model once the daemon runs
    // (configuration route, cluster discovery). Never held while a request uses the service.
    std::mutex vector_mutex;
    // ---- NFS export management (src/nfs/nfs_routes.cpp) ------------------------------------
    // The in-memory NFS configuration, edited under nfs_mutex, and the built-in endpoint.
    // Safe on any thread.
    // False, and nothing changes, when an export with that id is present; else appends a copy.
    bool addNFSExport(const GaneshaExportConfig& export_config);
    // Removes every export with that id; true when one was removed.
    bool removeNFSExport(int export_id);
    // False when a mount with that id (empty matches empty) is present; else appends a copy.
    bool addRemoteMount(RemoteDaveZazoreMount mount);
    // Removes every mount with that id; true when one was removed.
    bool removeRemoteMount(const std::string& id);
    NFSConfiguration getNFSConfiguration() const;
    // Replaces the whole configuration, duplicates included; always true.
    bool updateNFSConfiguration(const NFSConfiguration& nfs_config);
    // Renders the configuration, replaces the NFS-Ganesha configuration file with it (a
    // temporary file beside it, renamed over it) and asks the server to reload. False when
    // the text could not be rendered or written, or no reload command succeeded; then, when
    // `cause` is given, it says why and whether the file was written. Applies run one at a
    // time.
    bool applyNFSConfiguration(std::string* cause = nullptr,
                               const std::function<bool()>& stop = {});
    std::string generateGaneshaConf() const;
    bool isNFSEnabled() const;
    // The endpoint exists and is running.
    bool isNFSRunning() const;
    // {"enabled","running"} without an endpoint; with one also "metrics" and "port".
    nlohmann::json getNFSMetrics() const;
    // The endpoint's exports file; one comment line without an endpoint.
    std::string generateNFSExports() const;
    // The endpoint's mount unit for a client (NFSServer::generateMountUnit).
    static std::string generateNFSMountUnit(const std::string& mount_point,
                                            const std::string& server, int port);
    // ---- Scientific data connector (src/science/science_routes.cpp) ---------------------------
    // The connector's catalogue, copies in ascending id order; empty without a connector.
    std::vector<ScienceProvider> getScientificProviders() const;
    // The connector's execute; without a connector a failed response, "Scientific connector
    // not initialized".
    ScienceResponse executeScientificRequest(const ScienceRequest& request);
    // Held while the science API-key file is read or rewritten; taken before, never while
    // holding, the connector's own lock.
    std::mutex science_api_keys_mutex;

    // ---- Route handlers (the route table in router.cpp says which path reaches which) -------
    // A subsystem defines its handlers in its own folder (e.g. src/storage/storage_routes.cpp),
    // and hands that file to the daemon library with kq_add_daemon_sources() in its
    // CMakeLists.txt.
    // Core status routes; `request` is the request line and header lines, not used.
    void handleHealth(int client_fd, const std::string& request);
    void handleMetrics(int client_fd, const std::string& request);
    void handleInfo(int client_fd, const std::string& request);
    void handleClusterResources(int client_fd);
    // SQL data sources.
    void handleSources(int client_fd, const std::string& method, const std::string& body);
    void handleSourceById(int client_fd, const std::string& method, const std::string& id,
                          const std::string& sub_path, const std::string& body);
    void handleQuery(int client_fd, const std::string& body);
    void handleExecute(int client_fd, const std::string& body);
    // Tenant storage, tenants and swarms.
    void handleTenants(int client_fd, const std::string& method, const std::string& body);
    void handleTenantById(int client_fd, const std::string& method, const std::string& id,
                          const std::string& sub_path, const std::string& body);
    // `body` is taken by value: an upload is moved into storage, never copied.
    void handleStorage(int client_fd, const std::string& method, const std::string& tenant_id,
                       const std::string& file_path, std::string body);
    void handleSwarms(int client_fd, const std::string& method, const std::string& tenant_id,
                      const std::string& swarm, const std::string& sub_path,
                      const std::string& body);
    // Later subsystems: whole request target as `path`, everything after the blank line as body.
    // `body` is taken by value: a definition's body is let go once its members are read, before
    // its texts are stored.
    void handleDataAgents(int client_fd, const std::string& method, const std::string& path,
                          std::string body);
    // `body` is taken by value: a model upload is moved into storage, never copied.
    void handleModelsApi(int client_fd, const std::string& method, const std::string& path,
                         std::string body);
    void handleNFSApi(int client_fd, const std::string& method, const std::string& path,
                      const std::string& body);
    void handleVectorApi(int client_fd, const std::string& method, const std::string& path,
                         const std::string& body);
    // `body` stays the request's, so that a refused run can run again as it came; only a key save
    // lets it go once its keys are read (such a run is not run again).
    void handleScienceApi(int client_fd, const std::string& method, const std::string& path,
                          std::string& body);
    void handleWorkspacesApi(int client_fd, const std::string& method, const std::string& path,
                             const std::string& body);
    void handleOutputsApi(int client_fd, const std::string& method, const std::string& path,
                          const std::string& body);
    void handleAgentsApi(int client_fd, const std::string& method, const std::string& path,
                         const std::string& body);
    void handleSkillsApi(int client_fd, const std::string& method, const std::string& path,
                         const std::string& body);
    void handleAutomationsApi(int client_fd, const std::string& method, const std::string& path,
                              const std::string& body);
    // `body` is taken by value: a forge add lets it go once its members are read.
    void handleGitApi(int client_fd, const std::string& method, const std::string& path,
                      std::string body);
    void handleSandboxesApi(int client_fd, const std::string& method, const std::string& path,
                            const std::string& body);
    void handleTriageApi(int client_fd, const std::string& method, const std::string& path,
                         const std::string& body);
    void handleCicdApi(int client_fd, const std::string& method, const std::string& path,
                       const std::string& body);
    void handleDashboard(int client_fd, const std::string& path);

  private:
    ZaveVozava() = default;

    // ---- Thread bodies -----------------------------------------------------------------------
    void heartbeatLoop();
    void metricsLoop();
    void commandLoop();
    void httpServerLoop();
    void modelScanLoop();

    // Sleeps `interval_ms` in slices of kLoopSlice, checking `running` before each slice; at
    // least one slice, so a loop on a zero or negative interval never spins.
    void sleepInSlices(int64_t interval_ms);

    // ---- HTTP server -------------------------------------------------------------------------
    // Answers a request that was read with `status`: a refusal for one that cannot be
    // dispatched or that its headers refuse, else the route's answer. `request` may be moved out
    // of. Never closes the descriptor.
    void dispatchRequest(int client_fd, RequestReadStatus status, std::string& request);
    // A refusal that the header block alone decides (a cross-origin change, a wrong API key),
    // sent instead of "100 Continue" and before anything acts on a request. With `identity`,
    // also who the request says it comes from (read once for both).
    struct HeaderRefusal {
        int code;
        std::string message;
    };
    std::optional<HeaderRefusal> refusalByHeaders(const std::string& header_block,
                                                  RequestIdentity* identity = nullptr) const;
    // The ordered route table: first match wins, methods are the handlers' business.
    // `body` may be moved out of (to its handler); `request` is the request line and header
    // lines, without the body.
    void routeRequest(int client_fd, const std::string& method, const std::string& path,
                      std::string& body, const std::string& request);
    // Writes all of `data` (partial sends retried, no SIGPIPE) and marks this request answered.
    static void sendAll(int client_fd, const std::string& data);
    // sendAll of the pieces one after the other, as one response, without joining them first.
    static void sendPieces(int client_fd, std::initializer_list<const std::string*> pieces);
    // When the request's memory account refused an allocation and nothing was answered yet:
    // answers that refusal (413 or 503) and returns true, for the answer the handler was about
    // to send instead.
    static bool answerMemoryRefusal(int client_fd);
    // For a request stopped by others (503) that may run again (see kMostRequestRuns) and has
    // sent and stored nothing: holds its answer back, drops whatever this run still sends, and
    // returns true; the worker runs the request again in its client's turn (serveRequest).
    static bool holdBackAnswer(const MemoryAccount& account);
    // Whether an answer sent whole from a file or shared bytes may begin now, marking the request
    // answered: not when the memory refusal was answered instead, nor behind an answer already
    // begun, nor to a client gone. Called with throwing suspended (MemoryThrowSuspended) for the
    // whole answer: one begun is sent whole.
    static bool beginWholeAnswer(int client_fd);
    // The one writer of the shared answers: head, `before`, the shared text, `after`.
    static void sendSharedAnswer(int client_fd, int status_code, const std::string& before,
                                 std::shared_ptr<const std::string> shared,
                                 const std::string& after, const std::string& content_type,
                                 const std::string& extra_headers);
    // start, before any thread: creates, binds and opens the listening socket (server_fd). False,
    // after a log line that says why, when any of that fails; nothing is left open then.
    bool openListener();
    // Answers the requests waiting for their client's memory turn (503, none runs again), sets
    // the drain deadline and wakes the event loop, which then stops accepting, closes the
    // listening socket and finishes reading the requests in progress.
    void shutdownListeningSocket();
    // Closes the listening socket and the event loop's wake descriptor if they are open.
    void closeListeningSocket();
    // Event loop of the server thread: accepts connections and reads their requests without a
    // thread each (non-blocking sockets, epoll), then hands each whole request to
    // request_workers_. At stop it finishes reading the requests in progress until the drain
    // deadline, then cuts the rest.
    void runEventLoop(int listen_fd, int wake_fd);
    // On a worker: answers a request read whole (dispatchRequest), then closes the connection
    // at once when nothing is left to do (resetting it when the client stopped reading), or
    // hands it back to the event loop to send the rest of the answer and linger (handBack).
    void serveRequest(int client_fd, RequestReadStatus status, std::string& request);

    // From a worker: gives the connection to the event loop (moving `handback` out) and takes
    // it off open_connections_. False when the loop has ended (the daemon stopping): `handback`
    // is left as it was, and the caller still owns the descriptor and the answer's file.
    bool handBack(Handback& handback);
    // From a spool writer: queues an ended write for the event loop and wakes it (dropped when
    // the loop has ended).
    void finishSpoolWrite(const SpoolWrite& write);
    // Waits until every request handed to a worker has been served and every worker has ended,
    // cutting the sockets of those still busy at the drain deadline.
    void drainConnections();
    // The read limits and body rules of the event loop: per-route body limits, upload bodies
    // and large documents to anonymous files (beside the storage tree when it is on this
    // machine, else in the data or temporary folder), memory counted against request_memory_.
    RequestReadLimits requestReadLimits();
    const RequestBodyPolicy* requestBodyPolicy();
    // Why a request that declares a body is answered from its header block, before the body is
    // read: what refusalByHeaders refuses, a key beyond its tenant by the route alone, or an
    // upload longer than its tenant's unused quota. Nothing: read the body.
    std::optional<HeadRefusal> refusalBeforeBody(const std::string& header_block,
                                                 const BodyPlan& plan,
                                                 uint64_t declared_bytes) const;

    // ---- Services of other subsystems (each defined in its subsystem's folder) ----------------
    // initialize: create and initialise the storage service (left empty when it fails).
    void startStorageService();
    // initialize, with storage up and NFS enabled: create and initialise the NFS endpoint.
    void createNFSServer();
    // start, when NFS was asked for: open the NFS endpoint's listener and log the outcome. An
    // endpoint that cannot listen stays, not running (the status route says so).
    void startNFSServer();
    // initialize: vector storage when enabled or when its persisted configuration says so.
    void startVectorStorage();
    // The vector settings the daemon's own configuration gives (vector_enabled, the vector path's
    // settings root, the embedding keys), which fill those the configuration route never set.
    VectorStorageConfig vectorSettingsOfConfigFile() const;
    // initialize: the scientific data connector with the keys of the key file.
    void startScienceConnector(const std::map<std::string, std::string>& api_keys);
    // initialize, with a controller URL: the cluster discovery client.
    void startClusterDiscovery();
    // stop, in this order: NFS endpoint, vector storage, storage; each freed when present.
    void stopNFSServer();
    void stopVectorStorage();
    void stopStorageService();
    // stop, with sources_mutex held: shut every pool down and clear the source maps.
    void shutdownConnectionPools();
    // The science API keys of `key_file`; logs what it read. Entries read before an error stay.
    static std::map<std::string, std::string> loadScienceApiKeys(const std::string& key_file);

    // Health counts over the pools of the sources the request may see (caller must not hold
    // sources_mutex).
    void countConnectionPools(int64_t& total, int64_t& healthy) const;
    // One JSON status document per data source the request may see, in id order.
    nlohmann::json listDataSourcesJson() const;
    // The daemon's query, statement and error totals as the request may see them: the
    // daemon's own without a key; for a key, the sums over the sources it may see.
    void countSourceRuns(int64_t& queries, int64_t& executes, int64_t& errors) const;

    // ---- SQL data sources ------------------------------------------------------------------
    // stop, before it waits for the connections: shuts every pool down, so a statement still
    // running ends now instead of holding the stop until its own end. The maps stay.
    void interruptDataSources();
    // Status of one source as `party` (requestParty) is shown it; the caller holds
    // sources_mutex.
    DataSourceStatusInfo getDataSourceStatusLocked(const std::string& source_id,
                                                   const std::string& party) const;
    // Who the request being served is, for what the sources share between their users: the
    // tenant a key named, or "" (no tenant id is empty) for a request without a key.
    std::string requestParty() const;
    // Keeps `error` as the source's last error, and as the last error of `party` when a key
    // named it. Caller holds sources_mutex.
    void noteSourceErrorLocked(SourceMetrics& metrics, const std::string& party,
                               const std::string& error);
    // The source's pool, shared; null for an unknown id. Takes sources_mutex briefly.
    std::shared_ptr<ConnectionPool> findPool(const std::string& source_id) const;
    // Counts the outcome of a query or statement that ran in the source's statistics (when
    // it still had them).
    void recordSourceOutcome(const std::shared_ptr<SourceMetrics>& metrics,
                             const QueryResult& result);
    // A failed result with `error`, counted in total_errors.
    QueryResult refuseRequest(const std::string& error);
    // Whether the request may only read `source_id` (requestDbAccess).
    bool requestReadsOnly(const std::string& source_id) const;
    // Whether a key named the request's tenant and may only read `source_id` (a grant without
    // ":rw", or a read-only source): a read grant, which holds only where the source's login can
    // do no more than read. False for an unknown source.
    bool requestHeldToReading(const std::string& source_id) const;
    // Borrows a connector of `pool` (outside sources_mutex), read-only when the request may
    // only read `source_id`, and runs the text on it as a query or as a statement, counting
    // the outcome.
    QueryResult runOnSource(const std::string& source_id,
                            const std::shared_ptr<ConnectionPool>& pool,
                            const std::shared_ptr<SourceMetrics>& metrics, const std::string& sql,
                            const std::vector<std::string>& params, int32_t timeout_ms,
                            bool is_query, const ClientGoneCheck& client_gone,
                            const RowSink& rows_to = {});

    // ---- Tenant changes with their API keys (src/storage/storage_facade.cpp) ------------------
    // kNotSaved: the tenant's folder or the tenant table could not be written (nothing kept; a
    // deletion not saved leaves the tenant, its keys and its files).
    enum class TenantChange { kDone, kRefused, kKeysNotStored, kNotSaved };
    static constexpr const char* kApiKeysNotStored = "Failed to store API keys";
    // The service's change, then the key store's, both under tenant_keys_mutex. A created tenant
    // whose keys cannot be kept is removed again (its files stay). A refused creation leaves why
    // in *refusal.
    TenantChange createTenantWithKeys(StorageService& storage, const TenantConfig& tenant,
                                      std::string* refusal = nullptr);
    TenantChange updateTenantWithKeys(StorageService& storage, const TenantConfig& tenant);
    TenantChange deleteTenantWithKeys(StorageService& storage, const std::string& tenant_id,
                                      bool force);

    // ---- Controller link and cluster discovery -----------------------------------------------
    bool registerWithController();
    // Sends one heartbeat; after a failure sleeps the back-off delay and registers again.
    bool sendHeartbeat();
    void deregisterFromController();
    void syncClusterResources();
    // One POST to the controller (see postJson): true when it answered JSON below 400.
    static bool httpPost(const std::string& url, const nlohmann::json& body, nlohmann::json& reply);
    // What registrations and heartbeats say about this worker, read afresh.
    WorkerDescription describeWorker() const;
    // Usage and tenant count of the storage service; empty while it is not up.
    std::optional<StorageFigures> collectStorageFigures() const;

    // ---- Model registry (src/models/model_registry_members.cpp) ----------------------------
    // Path of model_registry.json under the storage root.
    std::string getModelRegistryPath() const;
    // A fresh "mdl-" id of 8 random characters; safe on any thread.
    static std::string generateModelId();
    // Adds the registry file's models to model_registry (takes model_registry_mutex). False
    // only for a file that exists and is no JSON document.
    bool loadModelRegistry();
    // Writes model_registry to its file by temporary file and rename. The caller holds
    // model_registry_mutex. False when it could not be written (the old file stays whole).
    bool saveModelRegistry();
    // One scan of the model directories, under model_registry_mutex (the caller must not hold
    // it). Does nothing without a storage service, whose start is what loads the registry.
    void scanModelFiles();
    // Models routes (src/models/models_routes.cpp), called by handleModelsApi with the storage
    // service it found; each answers exactly once.
    void listModels(int client_fd);
    void registerModel(int client_fd, StorageService& storage, const std::string& body);
    void rescanModels(int client_fd);
    void showModel(int client_fd, const std::string& id);
    void deleteModel(int client_fd, StorageService& storage, const std::string& id);
    void downloadModel(int client_fd, const std::string& id);
    void uploadModel(int client_fd, StorageService& storage, const std::string& id,
                     std::string body);
    void sendModelMetadata(int client_fd, const std::string& id);
    void sendModelTensors(int client_fd, const std::string& id);
    void pullModelRanges(int client_fd, const std::string& id, const std::string& body);

  public:
    // ---- State (names as the rest of the system knows them) ----------------------------------
    ZaveVozavaConfig config;
    std::atomic<bool> running{false};
    std::atomic<bool> initialized{false};

    std::shared_ptr<StorageService> storage_service;
    std::shared_ptr<NFSServer> nfs_server;
    std::shared_ptr<VectorStorageService> vector_service;
    std::shared_ptr<ScientificConnector> science_connector;
    // Salted hashes of the tenants' API keys; present exactly while storage_service is.
    std::shared_ptr<TenantKeyStore> tenant_keys;
    // Serialises each tenant change with the matching change of its API keys, so the key file
    // follows the tenant table in the same order.
    std::mutex tenant_keys_mutex;

    // Guards the data-source registry: data_sources, connection_pools, source_metrics and
    // source_connections_held, and
    // the last_used/last_error fields of every SourceMetrics. Held only for look-ups and
    // changes, never while a connection is opened or awaited (only stop, once no request
    // runs, shuts the pools down with it held). Not re-entrant; taken before any pool's own
    // mutex.
    mutable std::mutex sources_mutex;
    // Each configuration shared with its source's pool (never null).
    std::map<std::string, std::shared_ptr<const DataSourceConfig>> data_sources;
    std::map<std::string, std::shared_ptr<ConnectionPool>> connection_pools;
    std::map<std::string, std::shared_ptr<SourceMetrics>> source_metrics;
    // Pool shares (poolConnectionShare) of the stored sources and of those being added, counted
    // against kMaxTotalSourceConnections.
    int64_t source_connections_held = 0;

    std::atomic<int64_t> total_queries{0};
    std::atomic<int64_t> total_executes{0};
    std::atomic<int64_t> total_errors{0};
    std::chrono::steady_clock::time_point start_time{};

    std::thread heartbeat_thread;
    std::thread metrics_thread;
    std::thread command_thread;
    std::thread server_thread;
    std::thread model_scan_thread;

    std::atomic<bool> server_running{false};
    // The listening socket, -1 when none. Shut down and closed only under listen_mutex_.
    std::atomic<int> server_fd{-1};
    int heartbeat_failures = 0;  // heartbeat thread only

    std::shared_ptr<korvax::discovery::ClusterDiscovery> cluster_discovery;
    std::string machine_id;

    // Guards nfs_configuration; held only for a copy, an edit or a rendering, never while the
    // configuration file is written or a command runs.
    mutable std::mutex nfs_mutex;
    NFSConfiguration nfs_configuration;
    // Serialises applies, so two never write the configuration file at once. Taken before
    // nfs_mutex when both are held; an apply waits for it at most one host program's time
    // limit (kHostCommandTimeLimit).
    std::timed_mutex nfs_apply_mutex;
    // Model registry: model id to entry, in id order. model_registry_mutex guards it and is
    // held by a scan for its whole run and by the per-model routes across their storage and
    // GGUF reads; not re-entrant, and no other daemon lock is taken while it is held.
    std::mutex model_registry_mutex;
    std::map<std::string, nlohmann::json> model_registry;
    // The catalogue of agent definitions; closed until initAgentStorage opens it, closed again
    // when the daemon is destroyed. It holds its own mutex.
    AgentStore agent_store;
    // Guards the forge, sandbox and pipeline record maps (added with their subsystems); every
    // route that reads or changes one of them holds it for the whole access.
    std::mutex registry_mutex;
    // ---- Git routes (src/git/storage/git_routes.cpp) ----------------------------------------
    // Forge records by id, shared by all tenants, memory only. Guarded by registry_mutex. Each
    // record is made once and never changed: an answer shares its texts while it is sent.
    std::map<std::string, std::shared_ptr<const GitForge>> git_forges;
    // ---- Sandboxes (src/agents/sandbox_routes.cpp) -------------------------------------------
    // Guards sandboxes and sandbox_ids_reserved for each whole read or change; never held while
    // an outside command runs, and no other lock is taken under it.
    std::mutex sandboxes_mutex;
    std::map<std::string, Sandbox> sandboxes;
    // Ids drawn by creations still running their docker commands: no other creation takes them.
    std::set<std::string> sandbox_ids_reserved;
    // ---- CI/CD pipelines (src/agents/devtools_routes.cpp) -----------------------------------
    // Guards cicd_pipelines for each whole registry operation; no other lock is taken under it.
    std::mutex cicd_pipelines_mutex;
    // Pipelines by id ("pipe-" and the seconds of the add), memory only.
    std::map<std::string, CicdPipeline> cicd_pipelines;

  private:
    static constexpr std::chrono::milliseconds kLoopSlice{500};

    // True once the current request on this connection thread has been answered, so the
    // route guard never writes a second response.
    static thread_local bool response_sent_;

    // Guards shutting down and closing server_fd and wake_fd_, so none acts on a reused
    // descriptor, and drain_deadline_.
    std::mutex listen_mutex_;
    // Wakes the event loop (an eventfd; -1 when none). Written to by stop; created and closed
    // with the listening socket, under listen_mutex_.
    int wake_fd_ = -1;
    // When stop gives up waiting for requests in progress (guarded by listen_mutex_).
    std::chrono::steady_clock::time_point drain_deadline_{};
    // Run every request once it was read whole, each lane on its own workers (requestLaneOf):
    // the general lane, the lane of requests that wait on peers, SQL or commands, and the
    // status lane (/health, /info, /metrics, the dashboard). Created by openListener.
    std::unique_ptr<WorkerPool> request_workers_;
    std::unique_ptr<WorkerPool> waiting_workers_;
    std::unique_ptr<WorkerPool> status_workers_;
    // Write upload bodies to their files, so that a disk that stalls (writeback, a full page
    // cache) never holds up the event loop and every other connection with it.
    std::unique_ptr<WorkerPool> spool_writers_;
    // Guards handbacks_, spool_writes_, handbacks_open_ and handback_wake_fd_. Held only to
    // queue or take handbacks and to wake the event loop (a write to an eventfd that never
    // blocks). Taken before connections_mutex_ when both are held.
    std::mutex handback_mutex_;
    std::vector<Handback> handbacks_;       // handed back by workers, not yet taken by the loop
    std::vector<SpoolWrite> spool_writes_;  // ended, not yet taken by the loop
    bool handbacks_open_ = false;           // the event loop runs and takes handbacks
    int handback_wake_fd_ = -1;             // the loop's wake descriptor while handbacks_open_
    // The names a browser's request must reach this daemon by (the machine's and the
    // configured allowed_hosts); set by openListener before any thread reads it, then only read.
    OwnHostNames own_host_names_;
    // Guards open_connections_; connections_done_ is signalled whenever one of them ends.
    std::mutex connections_mutex_;
    std::condition_variable connections_done_;
    std::unordered_set<int> open_connections_;  // handed to a worker, not yet being closed
    // Request bytes held in memory by all requests (sized from the configuration at the first
    // listen), and the body rules that use it.
    std::unique_ptr<RequestMemoryBudget> request_memory_;
    // Bytes of bodies in temporary files.
    std::unique_ptr<UploadSpoolBudget> upload_spool_;
    std::unique_ptr<RequestBodyPolicy> body_policy_;
};

}  // namespace korvax::data
