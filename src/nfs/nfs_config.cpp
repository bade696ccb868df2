/*
 * Turns the NFS settings records into JSON and back, and checks the ports and texts they hold.
 * Reading starts from a record's defaults and lets a FieldReader replace the fields whose keys are
 * present; a text, flag or list of the wrong type ends it with an exception. Checking is a
 * separate step that reading does not start: it answers false and leaves one message in `error`.
 * Both pass a field prefix down to nested records, so that a refusal can name the exact place.
 * checkConfigurationFields is the widest check and ends by running checkConfigurationTexts.
 */
#include "nfs/nfs_config.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/json_numbers.h"
#include "common/resource_ids.h"

namespace korvax::data {
namespace {

using nlohmann::json;

// Id 302 is the one the JSON library gives its own type mismatches, so a handler of
// json::type_error sees these refusals and the library's alike. A flag given as 1 yields "type
// must be boolean, but is number". The key is not named, since only the value is passed in.
[[noreturn]] void throwTypeError(const char* expected, const json& value) {
    throw json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

// Ports are read as any 32-bit integer and then held to their own ranges by checkPort, whose
// refusal says which ports the field allows.

std::string readText(const json& value) {
    if (!value.is_string()) {
        throwTypeError("string", value);
    }
    return value.get<std::string>();
}

// Nothing is converted: 0, 1 and "true" are refused. So is null, which therefore differs from
// leaving the key out.
bool readFlag(const json& value) {
    if (!value.is_boolean()) {
        throwTypeError("boolean", value);
    }
    return value.get<bool>();
}

// The list is built apart and returned whole, so an element of the wrong type throws before the
// caller's field is touched.
std::vector<std::string> readTextList(const json& value) {
    if (!value.is_array()) {
        throwTypeError("array", value);
    }
    std::vector<std::string> list;
    for (const json& element : value) {
        list.push_back(readText(element));
    }
    return list;
}

// Replaces fields of a record by the keys present in `j` (an object). `prefix` goes before a
// key where a refusal names it ("remote_mounts[0].").
class FieldReader {
  public:
    explicit FieldReader(const json& j, std::string prefix = "")
        : j_(j), prefix_(std::move(prefix)) {}
    // A reader of a document read for this record alone: its texts are taken out of it (left
    // empty there) instead of copied, so that a long one is held once, in the record.
    explicit FieldReader(json& j, std::string prefix, bool take_texts)
        : j_(j), prefix_(std::move(prefix)), taken_from_(take_texts ? &j : nullptr) {}
    // An integer of [lowest, highest]; anything else is refused naming the field and the value.
    void number(const char* key, int32_t& field,
                int32_t lowest = std::numeric_limits<int32_t>::min(),
                int32_t highest = std::numeric_limits<int32_t>::max()) const {
        // An absent key leaves the field as it was, which is how a record's defaults survive a
        // partial document. The texts, flags and lists below follow the same rule, but only
        // numbers use the prefix.
        if (j_.contains(key))
            field = integerField<int32_t>(j_.at(key), prefix_ + key, lowest, highest);
    }
    void text(const char* key, std::string& field) const {
        // Taking needs a string at the key. A value of another type falls through to the second
        // branch, where readText throws, so a taking reader refuses the same texts as a copying
        // one.
        if (taken_from_ != nullptr && taken_from_->contains(key) &&
            taken_from_->at(key).is_string()) {
            field = std::move(taken_from_->at(key).get_ref<std::string&>());
        } else if (j_.contains(key)) {
            field = readText(j_.at(key));
        }
    }
    void flag(const char* key, bool& field) const {
        if (j_.contains(key))
            field = readFlag(j_.at(key));
    }
    void textList(const char* key, std::vector<std::string>& field) const {
        if (j_.contains(key))
            field = readTextList(j_.at(key));
    }

  private:
    // A reference, not a copy: the document has to outlive the reader.
    const json& j_;
    std::string prefix_;
    json* taken_from_ = nullptr;  // the document texts are taken from, or none
};

// A client rule element: the defaults, with the keys of an object element read over them.
GaneshaClientConfig readClientRule(const json& element, const std::string& prefix) {
    // An element that is no object still yields a rule instead of being left out. The index of a
    // rule in the record is thus the index of its element, and later messages such as "clients[2]"
    // point to the right place in the document.
    GaneshaClientConfig rule;
    if (!element.is_object()) {
        return rule;
    }
    FieldReader read(element, prefix);
    read.text("clients", rule.clients);
    read.text("access_type", rule.access_type);
    read.flag("root_squash", rule.root_squash);
    read.flag("all_squash", rule.all_squash);
    read.number("anonymous_uid", rule.anonymous_uid);
    read.number("anonymous_gid", rule.anonymous_gid);
    read.textList("protocols", rule.protocols);
    return rule;
}

}  // namespace

// ---- GaneshaGlobalConfig ------------------------------------------------------------------

json GaneshaGlobalConfig::toJson() const {
    // Each inner pair begins with a string, and a list made up only of such pairs becomes a JSON
    // object; one entry of another shape would turn the whole result into an array. The keys must
    // be the ones fromJson reads, or a saved value comes back as its default.
    return {{"nfs_port", nfs_port},
            {"rquota_port", rquota_port},
            {"mount_port", mount_port},
            {"nlm_port", nlm_port},
            {"clustered", clustered},
            {"cluster_name", cluster_name},
            {"cluster_peers", cluster_peers},
            {"domain_name", domain_name},
            {"lease_lifetime", lease_lifetime},
            {"grace_period", grace_period},
            {"num_workers", num_workers},
            {"max_requests", max_requests},
            {"recv_hiwat", recv_hiwat},
            {"send_hiwat", send_hiwat},
            {"entries_lru_size", entries_lru_size},
            {"chunks_lru_size", chunks_lru_size},
            {"fh_cache_enable", fh_cache_enable},
            {"fh_cache_size", fh_cache_size},
            {"log_file", log_file},
            {"log_level", log_level},
            {"dbus_enabled", dbus_enabled},
            {"dbus_name", dbus_name}};
}

// A document that is no object gives a record of defaults, not an error. The numbers have no
// bounds here but those of int32_t: an nfs_port of 70000 is read without complaint, and it takes
// checkGlobalPorts to refuse it.
GaneshaGlobalConfig GaneshaGlobalConfig::fromJson(const json& j, const std::string& field_prefix) {
    GaneshaGlobalConfig config;
    if (!j.is_object()) {
        return config;
    }
    FieldReader read(j, field_prefix);
    read.number("nfs_port", config.nfs_port);
    read.number("rquota_port", config.rquota_port);
    read.number("mount_port", config.mount_port);
    read.number("nlm_port", config.nlm_port);
    read.flag("clustered", config.clustered);
    read.text("cluster_name", config.cluster_name);
    read.textList("cluster_peers", config.cluster_peers);
    read.text("domain_name", config.domain_name);
    read.number("lease_lifetime", config.lease_lifetime);
    read.number("grace_period", config.grace_period);
    read.number("num_workers", config.num_workers);
    read.number("max_requests", config.max_requests);
    read.number("recv_hiwat", config.recv_hiwat);
    read.number("send_hiwat", config.send_hiwat);
    read.number("entries_lru_size", config.entries_lru_size);
    read.number("chunks_lru_size", config.chunks_lru_size);
    read.flag("fh_cache_enable", config.fh_cache_enable);
    read.number("fh_cache_size", config.fh_cache_size);
    read.text("log_file", config.log_file);
    read.text("log_level", config.log_level);
    read.flag("dbus_enabled", config.dbus_enabled);
    read.text("dbus_name", config.dbus_name);
    return config;
}

// ---- GaneshaClientConfig ------------------------------------------------------------------

json GaneshaClientConfig::toJson() const {
    // Read back by readClientRule, so a key added here has to be added there too, or it is lost on
    // the next load.
    return {{"clients", clients},
            {"access_type", access_type},
            {"root_squash", root_squash},
            {"all_squash", all_squash},
            {"anonymous_uid", anonymous_uid},
            {"anonymous_gid", anonymous_gid},
            {"protocols", protocols}};
}

// ---- GaneshaExportConfig ------------------------------------------------------------------

json GaneshaExportConfig::toJson() const {
    return {{"export_id", export_id},
            {"path", path},
            {"pseudo_path", pseudo_path},
            {"tag", tag},
            {"tenant_id", tenant_id},
            {"clients", recordsToJson(clients)},
            {"fsal_type", fsal_type},
            {"fsal_name", fsal_name},
            {"nfs_v3", nfs_v3},
            {"nfs_v4", nfs_v4},
            {"nfs_v4_1", nfs_v4_1},
            {"nfs_v4_2", nfs_v4_2},
            {"max_read_size", max_read_size},
            {"max_write_size", max_write_size},
            {"preferred_read_size", preferred_read_size},
            {"preferred_write_size", preferred_write_size},
            {"security_flavors", security_flavors}};
}

GaneshaExportConfig GaneshaExportConfig::fromJson(const json& j, const std::string& field_prefix) {
    GaneshaExportConfig config;
    if (!j.is_object()) {
        return config;
    }
    FieldReader read(j, field_prefix);
    // Unlike a port, the export id has its lower bound applied during reading, so an id below
    // kLowestExportId is refused before there is a record to check.
    read.number("export_id", config.export_id, kLowestExportId);
    read.text("path", config.path);
    read.text("pseudo_path", config.pseudo_path);
    read.text("tag", config.tag);
    read.text("tenant_id", config.tenant_id);
    if (j.contains("clients")) {
        // Walked as the JSON library iterates: array elements, object member values in key
        // order, a scalar as one element, null as none.
        for (const json& element : j.at("clients")) {
            // The size is taken before the element is added, so it is the index of the rule being
            // read. With a field_prefix of "exports[1]." and no rule yet, the prefix becomes
            // "exports[1].clients[0].", and a bad uid is reported as
            // "exports[1].clients[0].anonymous_uid".
            config.clients.push_back(readClientRule(
                element, field_prefix + "clients[" + std::to_string(config.clients.size()) + "]."));
        }
    }
    read.number("fsal_type", config.fsal_type);
    read.text("fsal_name", config.fsal_name);
    read.flag("nfs_v3", config.nfs_v3);
    read.flag("nfs_v4", config.nfs_v4);
    read.flag("nfs_v4_1", config.nfs_v4_1);
    read.flag("nfs_v4_2", config.nfs_v4_2);
    read.number("max_read_size", config.max_read_size);
    read.number("max_write_size", config.max_write_size);
    read.number("preferred_read_size", config.preferred_read_size);
    read.number("preferred_write_size", config.preferred_write_size);
    read.textList("security_flavors", config.security_flavors);
    return config;
}

// ---- RemoteDaveZazoreMount ----------------------------------------------------------------

json RemoteDaveZazoreMount::toJson() const {
    return {{"id", id},
            {"name", name},
            {"remote_host", remote_host},
            {"remote_port", remote_port},
            {"remote_path", remote_path},
            {"local_mount_point", local_mount_point},
            {"read_only", read_only},
            {"soft_mount", soft_mount},
            {"timeout_seconds", timeout_seconds},
            {"retrans", retrans},
            {"rsize", rsize},
            {"wsize", wsize},
            {"noatime", noatime},
            {"async", async},
            {"auto_mount", auto_mount},
            {"retry_interval_seconds", retry_interval_seconds}};
}

namespace {

// A mount of the object `j`, its fields read by `read` (which reads `j`).
RemoteDaveZazoreMount readMount(const json& j, const FieldReader& read) {
    // Both fromJson overloads end here, so they know the same keys and differ only in whether
    // `read` copies the texts or moves them out. Port and emptiness rules are left to
    // checkMountFields.
    RemoteDaveZazoreMount mount;
    if (!j.is_object()) {
        return mount;
    }
    read.text("id", mount.id);
    read.text("name", mount.name);
    read.text("remote_host", mount.remote_host);
    read.number("remote_port", mount.remote_port);
    read.text("remote_path", mount.remote_path);
    read.text("local_mount_point", mount.local_mount_point);
    read.flag("read_only", mount.read_only);
    read.flag("soft_mount", mount.soft_mount);
    read.number("timeout_seconds", mount.timeout_seconds);
    read.number("retrans", mount.retrans);
    read.number("rsize", mount.rsize);
    read.number("wsize", mount.wsize);
    read.flag("noatime", mount.noatime);
    read.flag("async", mount.async);
    read.flag("auto_mount", mount.auto_mount);
    read.number("retry_interval_seconds", mount.retry_interval_seconds);
    return mount;
}

}  // namespace

RemoteDaveZazoreMount RemoteDaveZazoreMount::fromJson(const json& j,
                                                      const std::string& field_prefix) {
    return readMount(j, FieldReader(j, field_prefix));
}

// Inside the function `j` is a named variable and so an lvalue, which lets it bind to the json&
// constructor that takes texts. If a later field is refused, the texts read before it are already
// gone from `j`, so the caller cannot read that document again.
RemoteDaveZazoreMount RemoteDaveZazoreMount::fromJson(json&& j, const std::string& field_prefix) {
    return readMount(j, FieldReader(j, field_prefix, /*take_texts=*/true));
}

// ---- DaveZazoreClusterConfig --------------------------------------------------------------

json DaveZazoreClusterConfig::toJson() const {
    return {{"id", id},
            {"name", name},
            {"members", members},
            {"replication_mode", replication_mode},
            {"replication_factor", replication_factor},
            {"consistency_level", consistency_level}};
}

// The replication mode and consistency level are kept as whatever text they hold, with no list of
// permitted words, and the factor may be any 32-bit integer.
DaveZazoreClusterConfig DaveZazoreClusterConfig::fromJson(const json& j,
                                                          const std::string& field_prefix) {
    DaveZazoreClusterConfig cluster;
    if (!j.is_object()) {
        return cluster;
    }
    FieldReader read(j, field_prefix);
    read.text("id", cluster.id);
    read.text("name", cluster.name);
    read.textList("members", cluster.members);
    read.text("replication_mode", cluster.replication_mode);
    read.number("replication_factor", cluster.replication_factor);
    read.text("consistency_level", cluster.consistency_level);
    return cluster;
}

// ---- NFSConfiguration ---------------------------------------------------------------------

json NFSConfiguration::toJson() const {
    json j = {{"enabled", enabled},
              {"global", global.toJson()},
              {"exports", recordsToJson(exports)},
              {"remote_mounts", recordsToJson(remote_mounts)}};
    // An unset cluster writes no key at all, not a null, because in fromJson the mere presence of
    // the key creates a cluster.
    if (cluster) {
        j["cluster"] = cluster->toJson();
    }
    return j;
}

// Gives back a complete record or throws, so a caller never holds a half-read configuration. A
// record returned from here has passed type checks but no port or character checks; those need
// checkConfigurationFields.
NFSConfiguration NFSConfiguration::fromJson(const json& j) {
    NFSConfiguration config;
    if (!j.is_object()) {
        return config;
    }
    FieldReader read(j);
    read.flag("enabled", config.enabled);
    if (j.contains("global")) {
        config.global = GaneshaGlobalConfig::fromJson(j.at("global"), "global.");
    }
    if (j.contains("exports")) {
        for (const json& element : j.at("exports")) {
            config.exports.push_back(GaneshaExportConfig::fromJson(
                element, "exports[" + std::to_string(config.exports.size()) + "]."));
        }
    }
    if (j.contains("remote_mounts")) {
        // The elements are const, so the copying overload of fromJson is chosen and the document
        // keeps its texts.
        for (const json& element : j.at("remote_mounts")) {
            config.remote_mounts.push_back(RemoteDaveZazoreMount::fromJson(
                element, "remote_mounts[" + std::to_string(config.remote_mounts.size()) + "]."));
        }
    }
    if (j.contains("cluster")) {
        // A value of any type counts here, null included: the cluster's fromJson answers anything
        // that is no object with a default cluster, which is then set.
        config.cluster = DaveZazoreClusterConfig::fromJson(j.at("cluster"), "cluster.");
    }
    return config;
}

// ---- Structure-safe texts -----------------------------------------------------------------

namespace {

// `refused` is a set of single bytes, not a phrase to find. The sets used below are plain ASCII,
// so the bytes of a multi-byte UTF-8 character, all 0x80 or above, match none of them. An empty
// text passes.
bool holdsNone(const std::string& text, const std::string& refused) {
    return text.find_first_of(refused) == std::string::npos;
}

// The result is always false, so that a check can be written as "safe || refuse(...)" and sets
// `error` only when it fails. The message names the field but leaves out its text, which may hold
// line breaks or zero bytes.
bool refuse(const std::string& field, std::string& error) {
    error = "Invalid character in " + field;
    return false;
}

bool checkConfigText(const std::string& text, const std::string& field, std::string& error) {
    return isConfigTextSafe(text) || refuse(field, error);
}

// Stops at the first bad element and names it by index: a semicolon in the second peer gives
// "Invalid character in global.cluster_peers[1]".
bool checkConfigTexts(const std::vector<std::string>& texts, const std::string& field,
                      std::string& error) {
    for (size_t i = 0; i < texts.size(); ++i) {
        if (!checkConfigText(texts[i], field + "[" + std::to_string(i) + "]", error)) {
            return false;
        }
    }
    return true;
}

// The port numbers a stored configuration may hold. The mount and lock manager ports may also be
// 0, their default: NFS-Ganesha then takes whatever port the system gives it. A remote mount's
// port may be 0 as well: mount reads "port=0" as "ask the server's port mapper".
constexpr int32_t kLowestPort = 1;
// Fields are 32 bits wide while a port has 16, so values such as 65536 or -1 do arrive here intact
// and are refused instead of wrapping round.
constexpr int32_t kHighestPort = 65535;
constexpr int32_t kAnyPort = 0;

// With zero_allowed false the lowest port is 1, so 0 in nfs_port gives "Invalid port in
// global.nfs_port: 0 (allowed 1-65535)". With it true, the same 0 passes and the message for
// another bad value shows 0-65535.
bool checkPort(int32_t port, bool zero_allowed, const std::string& field, std::string& error) {
    const int32_t lowest = zero_allowed ? kAnyPort : kLowestPort;
    if (port >= lowest && port <= kHighestPort) {
        return true;
    }
    error = "Invalid port in " + field + ": " + std::to_string(port) + " (allowed " +
            std::to_string(lowest) + "-" + std::to_string(kHighestPort) + ")";
    return false;
}

// The && chain ends at the first refusal, so `error` names the first bad port in this order and no
// later check overwrites it. The other chains of checks below rely on the same rule.
bool checkGlobalPorts(const GaneshaGlobalConfig& global, std::string& error) {
    return checkPort(global.nfs_port, false, "global.nfs_port", error) &&
           checkPort(global.rquota_port, false, "global.rquota_port", error) &&
           checkPort(global.mount_port, true, "global.mount_port", error) &&
           checkPort(global.nlm_port, true, "global.nlm_port", error);
}

bool checkUnitText(const std::string& text, const std::string& field, std::string& error) {
    return isUnitTextSafe(text) || refuse(field, error);
}

}  // namespace

// Refuses what could end a quoted value, a statement or a block, or begin a comment or a new line,
// in the server's configuration: the text a";b fails at its quote. The set is built with an
// explicit length because it contains a zero byte; built from the bare literal it would end before
// that byte and let it through.
bool isConfigTextSafe(const std::string& text) {
    return holdsNone(text, std::string("\";{}#\r\n\0", 9));
}

// Looser than the rule for the server's configuration: a unit file is read line by line, so only
// line breaks and the zero byte are refused, while quotes, braces, semicolons and # may appear in
// a path. The explicit length again keeps the zero byte in the set.
bool isUnitTextSafe(const std::string& text) {
    return holdsNone(text, std::string("\r\n\0", 3));
}

// Only texts are looked at, since a number or a flag cannot carry a character that changes the
// structure. A new text field of the global record has to be added to this chain to be covered.
bool checkGlobalTexts(const GaneshaGlobalConfig& global, std::string& error) {
    return checkConfigText(global.cluster_name, "global.cluster_name", error) &&
           checkConfigTexts(global.cluster_peers, "global.cluster_peers", error) &&
           checkConfigText(global.domain_name, "global.domain_name", error) &&
           checkConfigText(global.log_file, "global.log_file", error) &&
           checkConfigText(global.log_level, "global.log_level", error) &&
           checkConfigText(global.dbus_name, "global.dbus_name", error);
}

// Checks the export's own texts first and then those of each client rule, so a bad path is
// reported before a bad rule. `field_prefix` ends with its own dot, as in "exports[0].", because
// field names are appended to it directly.
bool checkExportTexts(const GaneshaExportConfig& export_config, const std::string& field_prefix,
                      std::string& error) {
    const GaneshaExportConfig& e = export_config;
    if (!(checkConfigText(e.path, field_prefix + "path", error) &&
          checkConfigText(e.pseudo_path, field_prefix + "pseudo_path", error) &&
          checkConfigText(e.tag, field_prefix + "tag", error) &&
          checkConfigText(e.tenant_id, field_prefix + "tenant_id", error) &&
          checkConfigText(e.fsal_name, field_prefix + "fsal_name", error) &&
          checkConfigTexts(e.security_flavors, field_prefix + "security_flavors", error))) {
        return false;
    }
    for (size_t i = 0; i < e.clients.size(); ++i) {
        const GaneshaClientConfig& c = e.clients[i];
        // Built the same way as the prefix used in reading, so both steps name a field alike, for
        // instance "exports[2].clients[0].access_type".
        const std::string prefix = field_prefix + "clients[" + std::to_string(i) + "].";
        if (!(checkConfigText(c.clients, prefix + "clients", error) &&
              checkConfigText(c.access_type, prefix + "access_type", error) &&
              checkConfigTexts(c.protocols, prefix + "protocols", error))) {
            return false;
        }
    }
    return true;
}

// Mount texts are held to the unit file rule, not the stricter one for exports, so a remote path
// containing # or a semicolon is accepted.
bool checkMountTexts(const RemoteDaveZazoreMount& mount, const std::string& field_prefix,
                     std::string& error) {
    return checkUnitText(mount.id, field_prefix + "id", error) &&
           checkUnitText(mount.name, field_prefix + "name", error) &&
           checkUnitText(mount.remote_host, field_prefix + "remote_host", error) &&
           checkUnitText(mount.remote_path, field_prefix + "remote_path", error) &&
           checkUnitText(mount.local_mount_point, field_prefix + "local_mount_point", error);
}

bool checkMountFields(const RemoteDaveZazoreMount& mount, const std::string& field_prefix,
                      std::string& error) {
    // A mount is reached by its id in a path, and its unit is named after the mount point and
    // mounts "host:path": none of the three may be empty.
    error = pathIdProblem(field_prefix + "id", mount.id);
    // pathIdProblem's answer is stored in `error` in either case, so a good id clears whatever
    // message was there before. An empty answer means that the id is accepted.
    if (!error.empty()) {
        return false;
    }
    // The pairs hold pointers, so the texts are not copied for the test. The field name sits
    // beside each pointer, which lets one loop body word the message for both.
    for (const auto& [text, field] : {std::pair{&mount.remote_host, "remote_host"},
                                      std::pair{&mount.local_mount_point, "local_mount_point"}}) {
        if (text->empty()) {
            error = field_prefix + field + " must not be empty";
            return false;
        }
    }
    // Zero is allowed for this port. The characters come last, so an empty host or a port out of
    // range is reported before a line break in one of the texts.
    return checkPort(mount.remote_port, true, field_prefix + "remote_port", error) &&
           checkMountTexts(mount, field_prefix, error);
}

// Looks for refused characters only: a port out of range or an empty mount id passes here. Exports
// and mounts are named by their index, as in "remote_mounts[0].name".
bool checkConfigurationTexts(const NFSConfiguration& config, std::string& error) {
    if (!checkGlobalTexts(config.global, error)) {
        return false;
    }
    for (size_t i = 0; i < config.exports.size(); ++i) {
        if (!checkExportTexts(config.exports[i], "exports[" + std::to_string(i) + "].", error)) {
            return false;
        }
    }
    for (size_t i = 0; i < config.remote_mounts.size(); ++i) {
        if (!checkMountTexts(config.remote_mounts[i], "remote_mounts[" + std::to_string(i) + "].",
                             error)) {
            return false;
        }
    }
    return true;
}

// Adds the port ranges and the mounts' required fields to the character checks. `error` is
// meaningful only when the answer is false; on success it may still hold what the caller put
// there.
bool checkConfigurationFields(const NFSConfiguration& config, std::string& error) {
    if (!checkGlobalPorts(config.global, error)) {
        return false;
    }
    for (size_t i = 0; i < config.remote_mounts.size(); ++i) {
        if (!checkMountFields(config.remote_mounts[i], "remote_mounts[" + std::to_string(i) + "].",
                              error)) {
            return false;
        }
    }
    // The mounts' texts have already passed in the loop above, so a refusal at this point comes
    // from the global settings or an export. Running this last means that a bad port is reported
    // before a bad character in those.
    return checkConfigurationTexts(config, error);
}

}  // namespace korvax::data
