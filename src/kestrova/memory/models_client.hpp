// Local-only model calls for Tier 2 memory recall and consolidation: the one
// place that talks to a language model, an Ollama server on a loopback address.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::memory {

using json::Json;

// A visible, non-secret-bearing local model failure. The message is one of
// the fixed texts of the client (at most followed by an HTTP status code); a
// lower-level failure that led to it is nested (std::nested_exception) for
// diagnostics and never shown.
class MemoryModelError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* kind_name() const noexcept override { return "MemoryModelError"; }
};

// An embedding vector.
using Vector = std::vector<double>;

// An embedding provider: texts and a model name in, one vector per text out,
// in the order of the texts. May fail with MemoryModelError.
using Embedder = std::function<std::vector<Vector>(const std::vector<std::string>& texts,
                                                   const std::string& model)>;
// A consolidation provider: the facts (a list of {fact_id, text} maps) and a
// model name in, the proposal (normally a map) out.
using Consolidator = std::function<Json(const Json& facts, const std::string& model)>;

inline constexpr std::size_t kMaxModelResponseBytes = 2000000;
inline constexpr std::size_t kMaxModelEmbeddingDimensions = 8192;
// The largest accepted magnitude: this literal read as a double, slightly above
// the largest float (3.4028234663852886e+38), which such values round to.
inline constexpr double kModelFloat32Max = 3.4028235e+38;

// Validates and normalises the base URL of the model server: `base_url` when
// non-empty, else `settings().memory_model_url`. Only http(s) URLs of a
// loopback IP address pass; fails with InvalidArgument otherwise.
std::string loopback_base_url(std::string_view base_url = {});

// POSTs `payload` as compact JSON to `endpoint` below the base URL and returns
// the reply object. Failures of the server or its reply are MemoryModelError;
// a bad base URL is InvalidArgument.
Json post_json(std::string_view endpoint, const Json& payload, std::string_view base_url = {});

// One vector per text of `texts` from `/api/embed`. An empty batch returns at
// once; `model` must be a string with a non-blank character (InvalidArgument).
std::vector<Vector> embed_texts(const std::vector<std::string>& texts, const Json& model,
                                std::string_view base_url = {});

// One consolidation proposal from `/api/chat` for `facts` (a list of maps with
// `fact_id` and `text`, at least two). Returns the object the model produced.
Json consolidate_facts(const Json& facts, const Json& model, std::string_view base_url = {});

namespace detail {

// The reply body as text: the encoding is recognised from its first bytes
// (UTF-8 with or without a byte-order mark, UTF-16, UTF-32) and converted to
// UTF-8. Bytes that do not decode fail with DecodeError.
std::string decode_json_bytes(std::string_view body);

// The user message of a consolidation request for `facts`.
std::string consolidation_user_text(const Json& facts);

}  // namespace detail

}  // namespace kestrova::memory
