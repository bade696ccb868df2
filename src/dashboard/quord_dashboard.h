#pragma once

#include <optional>
#include <string>

namespace korvax::data {

// Builds the operator dashboard's HTML documents. Stateless: every function builds its text
// anew from constants compiled into the program, the same for every caller, so any number of
// threads may call them at once. Page data is fetched by the browser from the JSON API.
class QuordDashboard {
  public:
    // The page served at `path` (exactly as received, query string included), or nothing when
    // no page lives there.
    static std::optional<std::string> pageForPath(const std::string& path);

    // Document head, the opening of the layout and the sidebar with the entry `active` marked.
    static std::string getHeader(const std::string& title, const std::string& active);
    // The navigation sidebar; the entry whose key equals `active` is marked, none for others.
    static std::string getSidebar(const std::string& active);
    // End of the layout, the shared script and the script that routes links through a proxy.
    static std::string getFooter();
    static std::string getDashboardCss();
    static std::string getDashboardJs();

    static std::string getCompleteDashboard();
    static std::string getNFSSettingsHtml();
    static std::string getStorageHtml();
    static std::string getDatabasesHtml();
    static std::string getVectorHtml();
    static std::string getScienceHtml();
    static std::string getAgentsHtml();
    static std::string getVirOzuzAviHtml();
};

}  // namespace korvax::data
