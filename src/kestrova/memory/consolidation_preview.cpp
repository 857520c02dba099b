// The first step of consolidation: a reviewable proposal for the largest group
// of related unconsolidated facts. It changes no fact.
#include <set>

#include "kestrova/base/errors.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/config.hpp"
#include "kestrova/memory/consolidation.hpp"
#include "kestrova/memory/db.hpp"
#include "kestrova/memory/embeddings.hpp"
#include "kestrova/memory/semantic.hpp"
#include "kestrova/memory/validate.hpp"

namespace kestrova::memory {

namespace {

constexpr std::string_view kPreviewNote =
    "Preview only; run apply explicitly to supersede source facts.";

struct PreviewArgs {
  std::string project_key;
  std::int64_t limit = 5;
  double min_similarity = 0.45;
  std::string embedding_model;
  std::string consolidation_model;
};

struct SuppliedFact {
  std::string fact_id;
  std::string text;
  bool truncated = false;
};

using Cluster = std::vector<SimilarityRow>;

PreviewArgs validate_preview(const Json& project_key, const Json& limit, const Json& min_similarity,
                             const Json& embedding_model, const Json& consolidation_model) {
  const config::Settings& s = config::settings();
  PreviewArgs args;
  args.project_key = detail::validate_identifier(project_key, "project_key", kProjectKeyMax);
  args.limit = detail::validate_limit(limit, "limit", kMaxConsolidationFacts, 2);
  args.min_similarity = detail::validate_similarity(min_similarity);
  // A consolidation names its embedding model with --embedding-model: its
  // --model is the consolidation model's.
  args.embedding_model = detail::validate_model(embedding_model, s.memory_embedding_model,
                                                "embedding", "--embedding-model");
  args.consolidation_model =
      detail::validate_model(consolidation_model, s.memory_consolidation_model, "consolidation");
  return args;
}

Consolidator consolidator_or_client(const Consolidator& consolidator) {
  if (consolidator) return consolidator;
  return [](const Json& facts, const std::string& model) {
    return consolidate_facts(facts, Json(model));
  };
}

void check_pending_cap(sqlite::Connection& db, const std::string& project_key) {
  std::int64_t pending = sqlite::as_int64(db.scalar("SELECT COUNT(*) FROM consolidation_proposals "
                                                    "WHERE project_key = ? AND status = 'pending'",
                                                    project_key)
                                              .value())
                             .value_or(0);
  if (pending >= kMaxPendingConsolidationsPerProject) {
    throw InvalidArgument(
        "project has too many pending consolidation proposals; review existing proposals first");
  }
}

// One cluster per candidate with a stored embedding, in candidate order.
std::vector<Cluster> gather_clusters(sqlite::Connection& db, const PreviewArgs& args,
                                     const std::vector<FactRow>& candidates) {
  std::vector<std::string> ids;
  for (const FactRow& c : candidates) ids.push_back(c.fact_id);
  std::set<std::string> id_set(ids.begin(), ids.end());
  std::vector<Cluster> clusters;
  sqlite::Statement stored =
      db.prepare("SELECT dimensions, embedding FROM fact_embeddings WHERE fact_id = ?");
  for (const FactRow& seed : candidates) {
    stored.reset();
    stored.bind(1, seed.fact_id);
    if (!stored.step()) continue;
    Vector vector = detail::embedding_vector(stored.blob(1), stored.int64(0));
    stored.reset();
    Cluster rows = detail::semantic_rows(db, args.project_key, args.embedding_model, vector,
                                         args.limit, args.min_similarity, ids);
    Cluster kept;
    for (SimilarityRow& row : rows) {
      if (row.is_generated == 0 && id_set.count(row.fact_id) != 0) kept.push_back(std::move(row));
    }
    clusters.push_back(std::move(kept));
  }
  return clusters;
}

// Most rows, then the largest summed similarity, then the earliest (the one
// seeded by the stronger fact).
const Cluster& choose_cluster(const std::vector<Cluster>& clusters) {
  const Cluster* best = &clusters.front();
  double best_sum = 0;
  for (const SimilarityRow& r : *best) best_sum += r.similarity;
  for (const Cluster& c : clusters) {
    double sum = 0;
    for (const SimilarityRow& r : c) sum += r.similarity;
    if (c.size() > best->size() || (c.size() == best->size() && sum > best_sum)) {
      best = &c;
      best_sum = sum;
    }
  }
  return *best;
}

std::vector<SuppliedFact> supply_within_budget(const Cluster& cluster) {
  std::vector<SuppliedFact> supplied;
  std::size_t total = 0;
  for (const SimilarityRow& row : cluster) {
    std::string cut = detail::embedding_text(row.text);
    std::size_t cost = text::length(row.fact_id) + text::length(cut);
    if (!supplied.empty() && total + cost > kMaxConsolidationInputChars) break;
    bool truncated = cut.size() < row.text.size();
    supplied.push_back(SuppliedFact{row.fact_id, std::move(cut), truncated});
    total += cost;
  }
  return supplied;
}

struct CheckedProposal {
  std::string text;
  std::vector<std::string> cited;
};

CheckedProposal check_reply(const Json& reply, const std::vector<SuppliedFact>& supplied) {
  Json text = nullptr;
  Json ids = nullptr;
  if (reply.is_object()) {
    if (reply.contains("text")) text = reply["text"];
    if (reply.contains("supporting_fact_ids")) ids = reply["supporting_fact_ids"];
  }
  if (!text.is_string()) throw InvalidArgument("consolidation provider returned no fact text");
  CheckedProposal out;
  out.text = detail::redact_text(text::strip(text.get<std::string>()));
  if (out.text.empty() || text::length(out.text) > kTextMax) {
    throw InvalidArgument("proposed fact text must be non-empty and within the size limit");
  }
  std::set<std::string> allowed;
  for (const SuppliedFact& f : supplied) allowed.insert(f.fact_id);
  if (!ids.is_array()) {
    throw InvalidArgument("consolidation provider returned invalid supporting fact IDs");
  }
  for (const Json& id : ids) {
    if (!id.is_string()) {
      throw InvalidArgument("consolidation provider returned invalid supporting fact IDs");
    }
  }
  std::set<std::string> seen;
  for (const Json& id : ids) {
    const std::string& s = id.get_ref<const std::string&>();
    if (seen.insert(s).second) out.cited.push_back(s);
  }
  bool all_allowed = true;
  for (const std::string& id : out.cited) all_allowed = all_allowed && allowed.count(id) != 0;
  if (out.cited.size() < 2 || !all_allowed) {
    throw InvalidArgument("proposal must cite at least two supplied fact IDs");
  }
  for (const SuppliedFact& f : supplied) {
    if (seen.count(f.fact_id) != 0 && f.text == out.text) {
      throw InvalidArgument("proposed fact must generalize rather than copy one source");
    }
  }
  return out;
}

Json model_input(const std::vector<SuppliedFact>& supplied) {
  Json facts = Json::array();
  for (const SuppliedFact& f : supplied) {
    Json fact = Json::object();
    fact["fact_id"] = f.fact_id;
    fact["text"] = f.text;
    facts.push_back(std::move(fact));
  }
  return facts;
}

std::string insert_proposal(sqlite::Connection& db, const PreviewArgs& args,
                            const CheckedProposal& proposal) {
  std::string proposal_id = ids::uuid4_hex();
  db.run(
      "INSERT INTO consolidation_proposals (proposal_id, project_key, model, source_fact_ids, "
      "proposed_text, status, created_at) VALUES (?, ?, ?, ?, ?, 'pending', ?)",
      proposal_id, args.project_key, args.consolidation_model,
      json::dump(Json(proposal.cited), json::compact()), proposal.text, detail::utc_now());
  return proposal_id;
}

}  // namespace

Json memory_consolidate_preview(const Json& project_key, const Json& limit,
                                const Json& min_similarity, const Json& embedding_model,
                                const Json& consolidation_model, const Embedder& embedder,
                                const Consolidator& consolidator) {
  PreviewArgs args =
      validate_preview(project_key, limit, min_similarity, embedding_model, consolidation_model);
  Embedder embed = detail::embedder_or_client(embedder);
  Consolidator consolidate = consolidator_or_client(consolidator);
  sqlite::Connection& db = detail::get_db();

  check_pending_cap(db, args.project_key);
  std::vector<FactRow> candidates =
      detail::active_fact_rows(db, args.project_key, kMaxConsolidationFacts, true);
  if (candidates.size() < 2) {
    throw InvalidArgument("project needs at least two unconsolidated facts");
  }

  std::vector<Vector> probe =
      embed({detail::embedding_text(candidates.front().text)}, args.embedding_model);
  std::size_t dimensions = detail::validate_embedding_vectors(probe, 1);
  detail::ensure_fact_embeddings(db, candidates, args.embedding_model, embed, dimensions);

  std::vector<Cluster> clusters = gather_clusters(db, args, candidates);
  if (clusters.empty()) throw InvalidArgument("candidate facts changed; create a fresh preview");
  const Cluster& chosen = choose_cluster(clusters);
  if (chosen.size() < 2) {
    throw InvalidArgument("fewer than two related unconsolidated facts met the threshold");
  }

  std::vector<SuppliedFact> supplied = supply_within_budget(chosen);
  Json reply = consolidate(model_input(supplied), args.consolidation_model);
  CheckedProposal proposal = check_reply(reply, supplied);
  std::string proposal_id = insert_proposal(db, args, proposal);

  std::set<std::string> cited(proposal.cited.begin(), proposal.cited.end());
  Json sources = Json::array();
  for (const SuppliedFact& f : supplied) {
    if (cited.count(f.fact_id) == 0) continue;
    Json source = Json::object();
    source["fact_id"] = f.fact_id;
    source["text"] = f.text;
    source["truncated"] = f.truncated;
    sources.push_back(std::move(source));
  }
  Json result = Json::object();
  result["proposal_id"] = proposal_id;
  result["project_key"] = args.project_key;
  result["status"] = "pending";
  result["proposed_text"] = proposal.text;
  result["sources"] = std::move(sources);
  result["note"] = kPreviewNote;
  return result;
}

}  // namespace kestrova::memory
