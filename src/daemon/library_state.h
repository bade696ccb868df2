#pragma once

// The state C libraries keep for the whole process, set up once at start, outside any request.

namespace korvax::data {

// Sets up, for no request's account, what the C libraries the daemon calls would otherwise set
// up on their first use inside a request: glibc's resolver configuration and its name service
// modules (a first lookup of the host's name and of the running user), libcurl's globals and
// OpenSSL's: its configuration, error texts, providers with every algorithm of each kind a
// transfer may fetch, and its random generators. Made on a first use within a request, an
// allocation refused to that request would leave such state half made, or a lock taken, for
// every later one. Called once by main, before any request is served; idempotent.
void setUpProcessWideLibraryState();

}  // namespace korvax::data
