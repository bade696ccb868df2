#pragma once

namespace korvax::data {

// The embedding server used when none is configured: an Ollama-compatible server on this
// machine. One text everywhere (daemon configuration, vector configuration, dashboard), because
// cluster discovery compares the configured URL with it to tell "not chosen" from "chosen".
inline constexpr const char* kDefaultEmbeddingUrl = "http://localhost:11434";
inline constexpr const char* kDefaultEmbeddingModel = "nomic-embed-text";
inline constexpr int kDefaultEmbeddingDimension = 768;
// Largest embedding dimension a provider may be configured with (64 KiB per vector).
inline constexpr int kMaxEmbeddingDimension = 16384;

}  // namespace korvax::data
