/*
 * Assembles the complete HTML pages of the operator dashboard by joining constant strings.
 * pageForPath finds the requested path in a table and calls the builder stored beside it; each
 * page builder passes its title, sidebar key and embedded body to page(), which sets the body
 * between getHeader and getFooter. The header leaves elements open that the footer closes, so the
 * two only work as a pair. The sidebar table, the route table and the builders are tied together
 * by equal path and key strings that the compiler does not check, so a new page needs its entry in
 * each.
 */
#include "dashboard/quord_dashboard.h"

#include <array>

#include "dashboard_assets.h"

namespace korvax::data {

namespace {

namespace assets = dashboard_assets;

// Appended to every page title in the browser's title bar.
constexpr const char* kTitleSuffix = " - Korvax Data Worker";

struct SidebarEntry {
    const char* label;
    // Must also be a path in pageForPath's table, otherwise the entry leads to a page that is not
    // found.
    const char* link;
    // Must equal the key the page's builder passes to page(), as "databases" does in
    // getDatabasesHtml; changed on one side only, that page shows no active entry.
    const char* key;
    const char* icon;  // inner SVG drawing, 24 by 24 outline
};

// Shared by the Storage and Databases entries, so a change here alters both.
constexpr const char* kDatabaseIcon =
    "<ellipse cx=\"12\" cy=\"5\" rx=\"9\" ry=\"3\"/>"
    "<path d=\"M21 12c0 1.66-4 3-9 3s-9-1.34-9-3\"/>"
    "<path d=\"M3 5v14c0 1.66 4 3 9 3s9-1.34 9-3V5\"/>";

// Shown in this order. The array size has to follow the entries: with a size larger than the list,
// the remaining entries would hold null pointers, which getSidebar would append to a string.
constexpr std::array<SidebarEntry, 8> kSidebar = {{
    {"Overview", "/dashboard", "overview",
     "<rect x=\"3\" y=\"3\" width=\"7\" height=\"7\"/><rect x=\"14\" y=\"3\" width=\"7\" "
     "height=\"7\"/><rect x=\"14\" y=\"14\" width=\"7\" height=\"7\"/><rect x=\"3\" y=\"14\" "
     "width=\"7\" height=\"7\"/>"},
    {"NFS Settings", "/dashboard/nfs", "nfs",
     "<path d=\"M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z\"/>"},
    {"Storage", "/dashboard/storage", "storage", kDatabaseIcon},
    {"Databases", "/dashboard/databases", "databases", kDatabaseIcon},
    {"Vector/RAG", "/dashboard/vector", "vector",
     "<circle cx=\"12\" cy=\"12\" r=\"3\"/><path d=\"M12 1v4M12 19v4M4.22 4.22l2.83 2.83"
     "M16.95 16.95l2.83 2.83M1 12h4M19 12h4M4.22 19.78l2.83-2.83M16.95 7.05l2.83-2.83\"/>"},
    {"Scientific APIs", "/dashboard/science", "science",
     "<path d=\"M9 3h6M10 3v6l-5 9a2 2 0 0 0 2 3h10a2 2 0 0 0 2-3l-5-9V3\"/>"
     "<path d=\"M7 15h10\"/>"},
    {"Agents", "/dashboard/agents", "agents",
     "<path d=\"M20 21v-2a4 4 0 0 0-4-4H8a4 4 0 0 0-4 4v2\"/><circle cx=\"12\" cy=\"7\" r=\"4\"/>"},
    // The page's own key, so that exactly one entry is active on every page.
    {"VirOzuzAvi", "/dashboard/virozuzavi", "virozuzavi",
     "<path d=\"M14.7 6.3a1 1 0 0 0 0 1.4l1.6 1.6a1 1 0 0 0 1.4 0l3.77-3.77a6 6 0 0 1-7.94 "
     "7.94l-6.91 6.91a2.12 2.12 0 0 1-3-3l6.91-6.91a6 6 0 0 1 7.94-7.94l-3.76 3.76z\"/>"},
}};

// Rewrites the page's dashboard links ("/dashboard" and "/dashboard/...") to go through the
// controller's proxy when the proxied page defines the prefix under which the proxy reaches
// this daemon.
constexpr const char* kProxyLinkScript = R"KQ(<script>
(function () {
    var base = window.COMPONENT_API_BASE;
    if (!base) return;
    document.querySelectorAll('a[href="/dashboard"], a[href^="/dashboard/"]').forEach(function (a) {
        a.setAttribute('href', base + a.getAttribute('href'));
    });
})();
</script>
)KQ";

// A small square in the dashboard's accent colour.
constexpr const char* kInlineIcon =
    "<link rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml,"
    "%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E"
    "%3Crect width='16' height='16' rx='3' fill='%233b82f6'/%3E%3C/svg%3E\">\n";

// The body goes in as it stands, without escaping, so it must be finished markup.
std::string page(const char* title, const char* key, const std::string& body) {
    return QuordDashboard::getHeader(title, key) + body + QuordDashboard::getFooter();
}

// The text is not escaped either: a closing script tag anywhere inside it, even in a string
// literal, would end the element early and show the rest as page text.
std::string inlineScript(const char* text) {
    return std::string("<script>\n") + text + "</script>\n";
}

}  // namespace

// Ends with the body element and the dashboard div still open, so that the page's content lands
// beside the sidebar inside that div; getFooter closes both.
std::string QuordDashboard::getHeader(const std::string& title, const std::string& active) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
    // The icon travels inside the page, so the browser never asks the daemon for /favicon.ico.
    out += kInlineIcon;
    out += "<title>";
    out += title;  // always one of the fixed page titles
    out += kTitleSuffix;
    out += "</title>\n<style>\n";
    out += assets::kDashboardCss;
    out += "</style>\n</head>\n<body>\n<div class=\"dashboard\">\n";
    // On narrow screens the sidebar folds away behind this button (hidden on wide ones).
    out +=
        "<button type=\"button\" class=\"nav-toggle\" aria-label=\"Menu\" "
        "aria-controls=\"sidebar\" "
        "aria-expanded=\"false\">&#9776;</button>\n";
    out += getSidebar(active);
    return out;
}

std::string QuordDashboard::getSidebar(const std::string& active) {
    std::string out =
        "<nav class=\"sidebar\" id=\"sidebar\">\n<div class=\"sidebar-header\"><h1>KORVAX</h1>"
        "<span>Data Worker</span></div>\n";
    for (const SidebarEntry& entry : kSidebar) {
        out += "<a href=\"";
        out += entry.link;
        // Compares the characters, not the pointers, because active is a std::string. With active
        // "nfs", the NFS Settings entry gets "nav-item active" and the other seven get "nav-item".
        out += active == entry.key ? "\" class=\"nav-item active\">" : "\" class=\"nav-item\">";
        out +=
            "<svg viewBox=\"0 0 24 24\" width=\"24\" height=\"24\" fill=\"none\" "
            "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" "
            "stroke-linejoin=\"round\">";
        out += entry.icon;
        out += "</svg><span>";
        out += entry.label;
        out += "</span></a>\n";
    }
    out += "</nav>\n";
    return out;
}

// The scripts come after the page's content, so the elements they look up already exist when they
// run. kProxyLinkScript brings its own script tags and therefore does not go through inlineScript.
std::string QuordDashboard::getFooter() {
    return std::string("</div>\n") + inlineScript(assets::kDashboardJs) + kProxyLinkScript +
           "</body>\n</html>\n";
}

std::string QuordDashboard::getDashboardCss() {
    return assets::kDashboardCss;
}
std::string QuordDashboard::getDashboardJs() {
    return assets::kDashboardJs;
}

std::string QuordDashboard::getCompleteDashboard() {
    return page("Overview", "overview", assets::kOverviewHtml);
}
std::string QuordDashboard::getNFSSettingsHtml() {
    return page("NFS Settings", "nfs", assets::kNfsHtml);
}
std::string QuordDashboard::getStorageHtml() {
    return page("Storage", "storage", assets::kStorageHtml);
}
std::string QuordDashboard::getDatabasesHtml() {
    return page("Databases", "databases", assets::kDatabasesHtml);
}
std::string QuordDashboard::getVectorHtml() {
    return page("Vector/RAG", "vector", assets::kVectorHtml);
}
std::string QuordDashboard::getScienceHtml() {
    return page("Scientific APIs", "science", assets::kScienceHtml);
}
std::string QuordDashboard::getAgentsHtml() {
    // The page's script comes before the shared one from the footer, so while it loads it cannot
    // use anything the shared one defines.
    return page("Agents", "agents", assets::kAgentsHtml + inlineScript(assets::kAgentsJs));
}
std::string QuordDashboard::getVirOzuzAviHtml() {
    // This style block follows the shared stylesheet in the document, so its rules win where both
    // are equally specific. The explicit std::string is needed because two character pointers
    // cannot be added.
    return page("VirOzuzAvi", "virozuzavi",
                std::string("<style>\n") + assets::kVirozuzaviCss + "</style>\n" +
                    assets::kVirozuzaviHtml + inlineScript(assets::kVirozuzaviJs));
}

// Only an exact match counts: "/dashboard/nfs" finds its page, while "/dashboard/nfs/" and
// "/dashboard/nfs?x=1" yield nothing.
std::optional<std::string> QuordDashboard::pageForPath(const std::string& path) {
    using Builder = std::string (*)();
    struct Route {
        const char* path;
        Builder build;
    };
    // Holds functions rather than finished pages, so a request builds just the page it asked for.
    // The overview is listed twice because it alone is also served with a trailing slash.
    static constexpr std::array<Route, 9> kPages = {{
        {"/dashboard", &getCompleteDashboard},
        {"/dashboard/", &getCompleteDashboard},
        {"/dashboard/nfs", &getNFSSettingsHtml},
        {"/dashboard/storage", &getStorageHtml},
        {"/dashboard/databases", &getDatabasesHtml},
        {"/dashboard/vector", &getVectorHtml},
        {"/dashboard/science", &getScienceHtml},
        {"/dashboard/agents", &getAgentsHtml},
        {"/dashboard/virozuzavi", &getVirOzuzAviHtml},
    }};
    for (const Route& route : kPages) {
        if (path == route.path) {
            return route.build();
        }
    }
    return std::nullopt;
}

}  // namespace korvax::data
