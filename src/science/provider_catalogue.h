#pragma once

// The built-in catalogue of public science services and the "search" templates that some of
// them carry. Both are data tables inside the program; no file is read.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "science/science_types.h"

namespace korvax::data {

// Number of built-in providers.
constexpr size_t kBuiltinProviderCount = 210;
// Id of the template that the built-in table gives.
constexpr const char* kSearchTemplateId = "search";

// One catalogue entry as a provider: enabled, built in, auth NONE, no templates, default
// response layout; the key flag and the key variable are taken as given.
ScienceProvider makeProvider(const std::string& id, const std::string& name,
                             const std::string& description, const std::string& base_url,
                             ScienceCategory category, bool requires_api_key,
                             const std::string& api_key_env, int32_t rate_limit_rpm);

// Every built-in provider, in catalogue order.
std::vector<ScienceProvider> builtinProviders();

// Gives each provider of the template table that has no template yet its "search" template;
// providers outside the table, and those that already hold templates, are left as they are.
void addBuiltinQueries(std::map<std::string, ScienceProvider>& providers);

}  // namespace korvax::data
