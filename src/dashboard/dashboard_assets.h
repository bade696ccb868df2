#pragma once

// The dashboard's page sources (files under assets/), embedded at build time by
// embed_assets.cmake. Each constant is the whole file's text.
namespace korvax::data::dashboard_assets {

extern const char* const kDashboardCss;
extern const char* const kDashboardJs;
extern const char* const kOverviewHtml;
extern const char* const kNfsHtml;
extern const char* const kStorageHtml;
extern const char* const kDatabasesHtml;
extern const char* const kVectorHtml;
extern const char* const kScienceHtml;
extern const char* const kVirozuzaviHtml;
extern const char* const kVirozuzaviCss;
extern const char* const kVirozuzaviJs;
extern const char* const kAgentsHtml;
extern const char* const kAgentsJs;

}  // namespace korvax::data::dashboard_assets
