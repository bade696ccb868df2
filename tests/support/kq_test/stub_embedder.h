#pragma once

// A stand-in embedding server for tests (tests/support/stub_embedder.py on 127.0.0.1): answers
// POST /api/embeddings with a bag-of-words vector of the prompt and GET /api/tags with one
// model, records every request, and can be scripted like the stand-in controller to answer
// wrongly (script("/api/embeddings", {{404, "..."}})). Stopped by the destructor.

#include <string>

#include "kq_test/stub_controller.h"

namespace kq_test {

class StubEmbedder : public StubController {
  public:
    // Starts the server with vectors of `dimension` slots.
    bool start(int dimension = 8);
};

}  // namespace kq_test
