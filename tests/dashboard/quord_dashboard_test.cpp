// The page builders: frame, sidebar, and the fixed ids and texts every page must carry.
#include "dashboard/quord_dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvax::data {
namespace {

// Calls the static page builders directly, with no server, and searches the HTML they return for
// exact substrings. The first test checks how header, style sheet, sidebar, footer and script nest
// in one another, the second how a page key selects the active sidebar link, and the third runs a
// table of expected fragments over the eight pages. This helper serves the checks where the number
// of matches matters, not just their presence. Since the needles are literal, a change of spacing
// or attribute order in a page can fail a test even if a browser would show the same thing.
int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST(QuordDashboard, FrameEmbedsStyleSheetAndSharedScript) {
    const std::string header = QuordDashboard::getHeader("Storage", "storage");
    const std::string footer = QuordDashboard::getFooter();
    // Tag, newline, style sheet and closing tag are joined into one needle, so the text must be
    // embedded unescaped with nothing added around it.
    EXPECT_NE(header.find("<style>\n" + QuordDashboard::getDashboardCss() + "</style>"),
              std::string::npos);
    EXPECT_NE(footer.find("<script>\n" + QuordDashboard::getDashboardJs() + "</script>"),
              std::string::npos);
    EXPECT_NE(header.find(QuordDashboard::getSidebar("storage")), std::string::npos);
    EXPECT_NE(footer.find("window.COMPONENT_API_BASE"), std::string::npos);
    // The finished overview page must begin with exactly the header built for its key, so two
    // calls with the same arguments have to give the same bytes.
    EXPECT_EQ(QuordDashboard::getCompleteDashboard().rfind(
                  QuordDashboard::getHeader("Overview", "overview"), 0),
              0u);
}

// Keys are compared whole and with case: "Overview" and "nfs " with its trailing space select
// nothing, and neither does an unknown or empty key. The sidebar is still built in full then, just
// without an active link.
TEST(QuordDashboard, SidebarMarksOnlyTheExactKey) {
    const struct {
        const char* key;
        int active;
    } rows[] = {{"overview", 1}, {"virozuzavi", 1}, {"agents", 1}, {"devtoolbox", 0},
                {"Overview", 0}, {"", 0},           {"nfs ", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const std::string sidebar = QuordDashboard::getSidebar(row.key);
        EXPECT_EQ(count(sidebar, "nav-item active"), row.active);
        // The icon count stays at eight whichever key is given, so marking a link neither drops
        // nor doubles an entry.
        EXPECT_EQ(count(sidebar, "<svg viewBox=\"0 0 24 24\""), 8);
        EXPECT_EQ(count(sidebar, "stroke=\"currentColor\" stroke-width=\"2\""), 8);
    }
    const std::string sidebar = QuordDashboard::getSidebar("");
    std::vector<std::string> labels = {"Overview",   "NFS Settings",    "Storage", "Databases",
                                       "Vector/RAG", "Scientific APIs", "Agents",  "VirOzuzAvi"};
    // Carried from one label to the next, so each search starts where the previous label was found
    // and a label placed too early is missed. After a miss it is npos, from which every later
    // search fails too; the first label reported is the one to look at.
    size_t at = 0;
    for (const auto& label : labels) {
        at = sidebar.find("<span>" + label + "</span>", at);
        EXPECT_NE(at, std::string::npos) << label << " missing or out of order";
    }
}

TEST(QuordDashboard, PagesCarryTheirFixedIdsAndTexts) {
    // All pages are built while this table is initialised, before the first check runs. A needle
    // ending in ">-<" requires the id to be the tag's last attribute and a dash to be the
    // element's whole text up to the next tag.
    const struct {
        const char* name;
        std::string page;
        std::vector<std::string> needles;
    } rows[] = {
        {"overview",
         QuordDashboard::getCompleteDashboard(),
         {"<h2>Data Worker Overview</h2>", "id=\"storage-used\">-<", "id=\"tenant-count\">-<",
          "id=\"total-queries\">-<", "id=\"active-connections\">-<", "id=\"services-table\"",
          "<a href=\"/dashboard/nfs\">Configure</a>", "210+ scientific databases",
          "0 sources configured"}},
        {"nfs",
         QuordDashboard::getNFSSettingsHtml(),
         {"id=\"nfs-settings\"", "<h2>NFS Server Settings</h2>", "id=\"nfs-enabled\"",
          "<option value=\"NIV_EVENT\" selected>Event</option>", "id=\"exports-table\"",
          "No exports configured. Click \"Add Export\" to create one.", "id=\"mounts-table\"",
          "No remote mounts configured.", "id=\"add-export-modal\"", "id=\"add-mount-modal\"",
          "id=\"ganesha-config-modal\"", "id=\"ganesha-config-preview\"", "Apply &amp; Reload",
          "id=\"exp-id\" value=\"100\"", "id=\"mount-auto\" checked"}},
        {"storage",
         QuordDashboard::getStorageHtml(),
         {"<h2>Storage Management</h2>", "id=\"file-count\">-<", "id=\"swarm-count\">-<",
          "id=\"tenants-table\"", "openModal('add-tenant-modal')", "id=\"add-tenant-modal\""}},
        {"databases",
         QuordDashboard::getDatabasesHtml(),
         {"<h2>Database Sources</h2>", "id=\"sources-table\"", "id=\"connectors-list\"",
          "SQLite (built-in)", "Green = Available, Yellow = Requires library installation",
          "id=\"add-source-modal\""}},
        {"vector",
         QuordDashboard::getVectorHtml(),
         {"id=\"vector-settings\"", "<h2>Vector/RAG Storage</h2>", "id=\"vector-status\"",
          "id=\"embedding-model\" value=\"nomic-embed-text\"", "id=\"namespaces-table\"",
          "No namespaces found. Create one to start indexing documents.",
          "id=\"add-namespace-modal\"", "id=\"ingest-modal\"", "id=\"search-results\""}},
        {"science",
         QuordDashboard::getScienceHtml(),
         {"id=\"science-settings\"", "<h2>Scientific Data APIs</h2>", "id=\"query-provider\"",
          "<optgroup label=\"Genomics &amp; Life Science\">", "NASA (key required)",
          "Protein Data Bank (PDB)", "id=\"key-semanticscholar\" placeholder=\"S2_API_KEY\"",
          "id=\"custom-providers-container\"", "Loading providers...", "id=\"auth-modal\"",
          "id=\"auth-provider-name\">-<", "data-tab=\"api-examples\""}},
        {"agents",
         QuordDashboard::getAgentsHtml(),
         {"<h2>Agent Storage</h2>", "id=\"agents-table\"", "Loading agents...",
          "id=\"import-file\" accept=\".json\"", "id=\"edit-modal\"", "id=\"delete-modal\"",
          "id=\"detail-modal\"", "id=\"edit-temp\" min=\"-1\" max=\"2\" step=\"0.1\""}},
        {"virozuzavi",
         QuordDashboard::getVirOzuzAviHtml(),
         {"<span class=\"badge badge-primary\">Developer Tools</span>", "id=\"forge-count\">0<",
          "id=\"skills-grid\"", "id=\"add-forge-modal\"", "id=\"skill-wizard-modal\"",
          "id=\"automation-wizard-modal\"", "id=\"triage-issue-url\"",
          "No pipelines monitored. Configure a git forge first."}},
    };
    for (const auto& row : rows) {
        // A missing text does not stop the loop, so one run names every gap on every page.
        for (const auto& needle : row.needles) {
            EXPECT_NE(row.page.find(needle), std::string::npos) << row.name << ": " << needle;
        }
        // The needle stops before the tag's closing bracket, so main may carry further attributes,
        // but there must be exactly one per page.
        EXPECT_EQ(count(row.page, "<main class=\"main-content\""), 1) << row.name;
    }
    // The 134 query providers of the daemon's catalogue, "All Categories" and one choice for each
    // of the catalogue's 36 built-in categories; the shared script's own text aside.
    const std::string option = "<option value=\"";
    // The footer's script can hold option markup as text, and the page includes that footer, so
    // its matches are taken off. If the script held 2, the page would count 173 and the difference
    // would still be 134 + 37 = 171. Adding a provider or a category to the page means changing
    // these numbers.
    EXPECT_EQ(count(QuordDashboard::getScienceHtml(), option) -
                  count(QuordDashboard::getFooter(), option),
              134 + 37);
}

}  // namespace
}  // namespace korvax::data
