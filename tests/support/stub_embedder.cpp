/*
 * Starts the embedder script, passing the vector dimension as a command-line argument.
 */
#include "kq_test/stub_embedder.h"

namespace kq_test {

bool StubEmbedder::start(int dimension) {
    return startScript(KQ_STUB_EMBEDDER_SCRIPT, {"--dimension", std::to_string(dimension)});
}

}  // namespace kq_test
