// The NFS-Ganesha server commands against stand-in programs on PATH: what they run, with which
// arguments, and what their outcomes mean.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kq_test/abandoned_work.h"
#include "nfs/ganesha_config.h"
#include "nfs/host_command.h"
#include "test_support.h"

namespace korvax::data {
namespace {

using testing::readFile;

// Puts the stand-in programs alone on PATH and steers them through their variables; restores
// the environment afterwards.
class GaneshaControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        // The value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset PATH gives null and is kept as empty text.
        saved_path_ = path ? path : "";
        setenv("PATH", KQ_FAKE_GANESHA_TOOLS, 1);
        // The log lives in the fixture's own temporary directory, so each test starts without
        // earlier calls.
        log_ = dir_.path() + "/calls.log";
        setenv("FAKE_TOOLS_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        // The variables are removed, not put back to earlier values. A test that sets a further
        // variable must add it to kVariables, or it would leak into later tests of the same
        // process.
        for (const char* name : kVariables) {
            unsetenv(name);
        }
    }
    // Returns the logged command lines in the order they ran. Text after the last line break is
    // not returned, so "a\nb\n" gives a and b without an empty third entry.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string text = readFile(log_);
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }

    static constexpr const char* kVariables[] = {
        "FAKE_TOOLS_LOG",       "FAKE_DBUS_EXIT",    "FAKE_DBUS_EXPORT_COPY",
        "FAKE_PKILL_EXIT",      "FAKE_WHICH_OUTPUT", "FAKE_GANESHA_VERSION_OUTPUT",
        "FAKE_SYSTEMCTL_OUTPUT"};
    testing::TempDir dir_;
    std::string log_;
    std::string saved_path_;
};

// The whole command line is compared, so a changed, added or reordered argument fails the test.
const char* const kReloadCall =
    "dbus-send --system --dest=org.ganesha.nfsd --type=method_call /org/ganesha/nfsd/admin "
    "org.ganesha.nfsd.admin.reload";

TEST_F(GaneshaControlTest, ReloadTriesDbusThenTheSignal) {
    struct Row {
        const char* dbus_exit;
        const char* pkill_exit;
        bool reloaded;
        std::vector<std::string> calls;
    };
    // The signal is a fallback: when dbus-send exits with 0, pkill must not appear in the log. The
    // reload fails just when both exit with an error.
    const std::vector<Row> rows = {
        {"0", "0", true, {kReloadCall}},
        {"1", "0", true, {kReloadCall, "pkill -HUP ganesha.nfsd"}},
        {"1", "1", false, {kReloadCall, "pkill -HUP ganesha.nfsd"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.dbus_exit) + row.pkill_exit);
        // Each row needs a fresh log, or it would also see the calls of the rows before it.
        std::filesystem::remove(log_);
        setenv("FAKE_DBUS_EXIT", row.dbus_exit, 1);
        setenv("FAKE_PKILL_EXIT", row.pkill_exit, 1);
        EXPECT_EQ(GaneshaConfigGenerator::reloadConfig(), row.reloaded);
        EXPECT_EQ(calls(), row.calls);
    }
}

TEST_F(GaneshaControlTest, ReloadFailsWhenNeitherProgramExists) {
    // The temporary directory holds no programs, so both commands fail to start, which the message
    // must tell apart from a program that ran and exited with an error.
    setenv("PATH", dir_.path().c_str(), 1);
    std::string failure;
    EXPECT_FALSE(GaneshaConfigGenerator::reloadConfig(&failure));
    EXPECT_EQ(failure,
              "NFS-Ganesha not reachable over D-Bus (dbus-send could not be run) nor by signal "
              "(pkill could not be run)");
}

TEST_F(GaneshaControlTest, FailedReloadSaysWhyEachWayFailed) {
    // A dbus-send that explains itself, as the real one does when the server is not on the bus.
    const std::string tools = dir_.path() + "/tools";
    std::filesystem::create_directory(tools);
    const std::string script = tools + "/dbus-send";
    {
        // The inner scope closes the stream before the script is run. That flushes the text, and
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream out(script);
        // Two lines go to standard error, and just the first may reach the failure message.
        out << "#!/bin/sh\necho 'Error org.freedesktop.DBus.Error.ServiceUnknown: The name "
               "org.ganesha.nfsd was not provided'  >&2\necho second line >&2\nexit 1\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    struct Row {
        const char* path;
        const char* pkill_exit;
        const char* failure;
    };
    const std::string fake_then_explaining = tools + ":" + KQ_FAKE_GANESHA_TOOLS;
    // Status 1 from pkill means that no process matched and is put into words; another status,
    // such as 3, is reported as a number. A dbus-send that prints nothing is likewise described by
    // its status.
    const std::vector<Row> rows = {
        {KQ_FAKE_GANESHA_TOOLS, "1",
         "NFS-Ganesha not reachable over D-Bus (dbus-send exited with status 1) nor by signal (no "
         "ganesha.nfsd process is running)"},
        {KQ_FAKE_GANESHA_TOOLS, "3",
         "NFS-Ganesha not reachable over D-Bus (dbus-send exited with status 1) nor by signal "
         "(pkill exited with status 3)"},
        {fake_then_explaining.c_str(), "1",
         "NFS-Ganesha not reachable over D-Bus (Error org.freedesktop.DBus.Error.ServiceUnknown: "
         "The name org.ganesha.nfsd was not provided) nor by signal (no ganesha.nfsd process is "
         "running)"},
    };
    setenv("FAKE_DBUS_EXIT", "1", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failure);
        setenv("PATH", row.path, 1);
        setenv("FAKE_PKILL_EXIT", row.pkill_exit, 1);
        std::string failure;
        EXPECT_FALSE(GaneshaConfigGenerator::reloadConfig(&failure));
        EXPECT_EQ(failure, row.failure);
    }
}

TEST_F(GaneshaControlTest, AddExportSendsTheBlockInAPrivateFileAndRemovesIt) {
    const std::string copy = dir_.path() + "/sent.conf";
    setenv("FAKE_DBUS_EXPORT_COPY", copy.c_str(), 1);
    GaneshaExportConfig e;
    e.export_id = 42;
    e.path = "/srv/with space";
    e.pseudo_path = "/w";
    // Success and failure are both run, because the file has to be removed in either case.
    for (const char* exit_status : {"0", "3"}) {
        SCOPED_TRACE(exit_status);
        std::filesystem::remove(log_);
        setenv("FAKE_DBUS_EXIT", exit_status, 1);
        EXPECT_EQ(GaneshaConfigGenerator::addExportDynamic(e), exit_status[0] == '0');
        EXPECT_EQ(readFile(copy), GaneshaConfigGenerator::generateExportBlock(e));

        const std::vector<std::string> lines = calls();
        // Fatal, because the checks below index the first line.
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix =
            "dbus-send --system --print-reply --dest=org.ganesha.nfsd --type=method_call "
            "/org/ganesha/nfsd/ExportMgr org.ganesha.nfsd.exportmgr.AddExport "
            "string:/tmp/ganesha_export_42_";
        ASSERT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
        const std::string suffix = ".conf string:EXPORT(Export_Id=42)";
        // The strict comparison demands at least one character between the id and ".conf", so the
        // file name can't be built from the id alone.
        ASSERT_GT(lines[0].size(), prefix.size() + suffix.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
        // The first "string:" argument is the file and the second the export expression, so the
        // name is what lies between them.
        const size_t file_start = lines[0].find("string:") + std::string("string:").size();
        const std::string file =
            lines[0].substr(file_start, lines[0].find(" string:EXPORT") - file_start);
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
}

TEST_F(GaneshaControlTest, AddExportLeavesAPlantedFileAndLinkAlone) {
    // Someone else's file or link under the old fixed name is neither written nor followed.
    const std::string victim = dir_.path() + "/victim";
    testing::writeFile(victim, "keep");
    const std::string fixed_name = "/tmp/ganesha_export_43.conf";
    // A link left by an interrupted run is cleared first, since create_symlink throws when the
    // name is taken.
    std::filesystem::remove(fixed_name);
    std::filesystem::create_symlink(victim, fixed_name);
    GaneshaExportConfig e;
    e.export_id = 43;
    EXPECT_TRUE(GaneshaConfigGenerator::addExportDynamic(e));
    EXPECT_EQ(readFile(victim), "keep");
    // The content check above shows that the link was not followed; this one shows that it was not
    // replaced either.
    EXPECT_TRUE(std::filesystem::is_symlink(fixed_name));
    // The link lies outside the temporary directory, so the test has to remove it itself.
    std::filesystem::remove(fixed_name);
}

TEST_F(GaneshaControlTest, AddExportRunsNothingForAnUnsafeBlock) {
    GaneshaExportConfig e;
    e.export_id = 44;
    // The tag would close its string and its block. The empty log shows that the refusal comes
    // before dbus-send is started, not from its outcome.
    e.tag = "x\";\n}";
    EXPECT_FALSE(GaneshaConfigGenerator::addExportDynamic(e));
    EXPECT_TRUE(calls().empty());
}

TEST_F(GaneshaControlTest, RemoveExportNamesTheIdAsUint16) {
    EXPECT_TRUE(GaneshaConfigGenerator::removeExportDynamic(7));
    setenv("FAKE_DBUS_EXIT", "1", 1);
    EXPECT_FALSE(GaneshaConfigGenerator::removeExportDynamic(8));
    const std::string call =
        "dbus-send --system --print-reply --dest=org.ganesha.nfsd --type=method_call "
        "/org/ganesha/nfsd/ExportMgr org.ganesha.nfsd.exportmgr.RemoveExport uint16:";
    // The failing removal is logged too, and once, so it is neither skipped nor tried again.
    EXPECT_EQ(calls(), (std::vector<std::string>{call + "7", call + "8"}));
}

TEST_F(GaneshaControlTest, InstalledWhenWhichPrintsAPath) {
    // No output is set yet, so which prints no path and the answer is no.
    EXPECT_FALSE(GaneshaConfigGenerator::isGaneshaInstalled());
    setenv("FAKE_WHICH_OUTPUT", "/usr/bin/ganesha.nfsd", 1);
    EXPECT_TRUE(GaneshaConfigGenerator::isGaneshaInstalled());
    EXPECT_EQ(calls().back(), "which ganesha.nfsd");
    // With which itself out of reach the answer must be no again, although the output variable is
    // still set.
    setenv("PATH", dir_.path().c_str(), 1);
    EXPECT_FALSE(GaneshaConfigGenerator::isGaneshaInstalled());
}

TEST_F(GaneshaControlTest, VersionComesFromStandardErrorToo) {
    setenv("FAKE_GANESHA_VERSION_OUTPUT", "NFS-Ganesha Release = V4.3\n", 1);
    // The V before the number and the line break after it are dropped.
    EXPECT_EQ(GaneshaConfigGenerator::getGaneshaVersion(), "4.3");
    EXPECT_EQ(calls().back(), "ganesha.nfsd -v");
    setenv("PATH", dir_.path().c_str(), 1);
    // A program that can't be started gives an empty version and no error text.
    EXPECT_EQ(GaneshaConfigGenerator::getGaneshaVersion(), "");
}

TEST(GaneshaVersion, FirstDottedNumberElseTheFirst50Bytes) {
    const std::string long_text(80, 'x');
    struct Row {
        std::string output;
        std::string version;
    };
    const std::vector<Row> rows = {
        {"NFS-Ganesha Release = V5.7-rc1 (build 2.0)", "5.7"},
        {"version 4.0.12 here", "4.0.12"},
        {"v10.", "v10."},
        {"1.2.3.4", "1.2.3"},
        {"no number", "no number"},
        {long_text, long_text.substr(0, 50)},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(GaneshaConfigGenerator::versionFromOutput(row.output), row.version) << row.output;
    }
}

TEST(HostCommand, OutputIsBoundedAndTheExitStatusKept) {
    // Ten bytes are printed against a limit of 4. The first four are kept, and the program still
    // has to reach its own exit with status 3.
    CommandOutcome outcome =
        runHostCommand({"sh", "-c", "printf 0123456789; exit 3"}, CommandOutput::kStdout, 4);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_EQ(outcome.output, "0123");

    outcome = runHostCommand({"sh", "-c", "echo out; echo err >&2"}, CommandOutput::kStdout, 100);
    EXPECT_EQ(outcome.output, "out\n");
    // The shell writes the two lines one after the other, so with both streams collected they must
    // arrive in that order.
    outcome = runHostCommand({"sh", "-c", "echo out; echo err >&2"},
                             CommandOutput::kStdoutAndStderr, 100);
    EXPECT_EQ(outcome.output, "out\nerr\n");

    // A program ended by a signal did start but has no exit status, so -1 stands in for it and the
    // outcome is not a success.
    outcome = runHostCommand({"sh", "-c", "kill -9 $$"}, CommandOutput::kDiscard, 0);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.exit_status, -1);
    EXPECT_FALSE(outcome.succeeded());

    // The started flag is what tells a program that could not be run from one that ran and failed.
    outcome = runHostCommand({"/nonexistent/program"}, CommandOutput::kStdout, 100);
    EXPECT_FALSE(outcome.started);
    EXPECT_FALSE(outcome.succeeded());
}

TEST(HostCommand, ArgumentsAreNeverReadByAShell) {
    testing::TempDir dir;
    const std::string marker = dir.path() + "/touched";
    // A shell would run the substitution or the second command and create the marker. Passed as
    // plain arguments, they are printed by echo as written, joined by one space.
    const CommandOutcome outcome = runHostCommand(
        {"echo", "$(touch " + marker + ")", "; touch " + marker}, CommandOutput::kStdout, 1000);
    EXPECT_EQ(outcome.output, "$(touch " + marker + ") ; touch " + marker + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A program whose output collection is stopped by a refusal ends at once with what it started,
// rather than holding the work until it ends by itself.
TEST(HostCommand, AnAbandonedProgramEndsAtOnceWithWhatItStarted) {
    testing::TempDir dir;
    // The helper supplies the script and runs the lambda. The outcome is discarded, since what
    // counts is how the program and its children end and not what they printed.
    kq_test::expectStalledChildEndsWithItsWork(dir.path(), [](const std::string& script) {
        (void)runHostCommand({"sh", "-c", script}, CommandOutput::kStdout,
                             kq_test::kStallingOutputBytes);
    });
}

}  // namespace
}  // namespace korvax::data
