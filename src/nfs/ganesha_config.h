#pragma once

// Texts and commands for an NFS-Ganesha server: the configuration file, the systemd service,
// mount and automount units, mount options, and the commands that find the server, read its
// version, make it reload, and add or remove one export on a running server.
//
// Every operation is static and keeps no state, so any thread may call any of them at any
// time. Generated texts are built line by line, each line ended by a line feed, numbers in
// decimal. Record texts are written unescaped, so a text operation whose records hold a text
// that could end its line or its block (see nfs_config.h: isConfigTextSafe, isUnitTextSafe)
// refuses to render and returns the empty text instead.
//
// The commands run programs found on PATH from fixed argument lists (never through a shell);
// they carry nothing from the configuration except a decimal export id and a file name made
// here. They block until the program ends and set no time limit.

#include <functional>
#include <string>
#include <vector>

#include "nfs/nfs_config.h"

namespace korvax::data {

class StorageService;

class GaneshaConfigGenerator {
  public:
    GaneshaConfigGenerator() = delete;

    // ---- Configuration text ----------------------------------------------------------------
    // The whole configuration file; "# Generated at: " carries the current Unix time.
    static std::string generateGaneshaConf(const NFSConfiguration& config);
    static std::string generateCoreParams(const GaneshaGlobalConfig& global);
    static std::string generateNFSv4Block(const GaneshaGlobalConfig& global);
    // The count comment and one block per export, each followed by an empty line.
    static std::string generateExportsConf(const std::vector<GaneshaExportConfig>& exports);
    static std::string generateExportBlock(const GaneshaExportConfig& export_config);

    // True when the configuration passes the checks below; on false `error` holds the first
    // fault found (ports, worker count, export ids, paths and pseudo paths, mount hosts and
    // mount points). `error` is left alone on success. Never throws.
    static bool validateConfig(const NFSConfiguration& config, std::string& error);

    // The root export (id 1, pseudo path "/") of `base_path`, followed by one export per tenant
    // of `storage` in its listing order (ids from 100, path `base_path` + "/" + tenant id). The
    // client rules are `default_clients`, or one default rule when that is empty.
    static std::vector<GaneshaExportConfig> generateExportsFromTenants(
        const StorageService& storage, const std::string& base_path,
        const std::vector<GaneshaClientConfig>& default_clients);

    // ---- systemd units and mount options ---------------------------------------------------
    // The NFS-Ganesha service unit; only global.dbus_enabled and global.dbus_name enter it.
    static std::string generateSystemdService(const NFSConfiguration& config);
    // The mount unit followed by the automount unit for one remote mount.
    static std::string generateMountUnit(const RemoteDaveZazoreMount& mount);
    // One line without a line feed, e.g. "rw,soft,timeo=300,retrans=3,rsize=1048576,...".
    static std::string generateMountOptions(const RemoteDaveZazoreMount& mount);
    // The unit name of a mount point: the leading "/" dropped, every other "/" turned to "-".
    static std::string unitNameFor(const std::string& mount_point);

    // ---- Server control ----------------------------------------------------------------------
    // Each program ends by kHostCommandTimeLimit, and at once when `stop` answers true (its
    // client has gone) or the daemon stops: see runHostCommand.
    // `which ganesha.nfsd` printed a line.
    static bool isGaneshaInstalled(const std::function<bool()>& stop = {});
    // The first dotted version number in the output of `ganesha.nfsd -v` (standard error
    // included), else the first 50 bytes of that output; empty when it cannot be run.
    static std::string getGaneshaVersion(const std::function<bool()>& stop = {});
    // The version number found in `output` as getGaneshaVersion finds it.
    static std::string versionFromOutput(const std::string& output);
    // What the NFS status reports of NFS-Ganesha on this host: `which ganesha.nfsd` and
    // `ganesha.nfsd -v` read together, so that the two never contradict each other.
    struct Presence {
        // `which` printed a path, or the server program ran and printed a version number.
        bool installed = false;
        std::string version;  // as getGaneshaVersion
        // Why nothing can be said: one of the two could not be started ("which could not be
        // started (REASON)"), which is never read as "not installed"; empty otherwise.
        std::string failure;
        bool may_retry = false;  // that want (memory, descriptors) may pass
    };
    static Presence probePresence(const std::function<bool()>& stop = {});
    // Asks the server over D-Bus to reload, else sends it SIGHUP with pkill; true when either
    // succeeded. Otherwise, when `failure` is given, it says why each way failed (the D-Bus
    // error line, that no server process is running, or that the program did not end in time).
    // A D-Bus call that was stopped tries no signal.
    static bool reloadConfig(std::string* failure = nullptr,
                             const std::function<bool()>& stop = {});
    // Writes the export block to a fresh private temporary file, hands the file to the
    // server's AddExport method and removes the file; true when the command succeeded.
    static bool addExportDynamic(const GaneshaExportConfig& export_config);
    // The server's RemoveExport method for that id; true when the command succeeded.
    static bool removeExportDynamic(int export_id);
};

}  // namespace korvax::data
