// Embedding blobs, provider checks, batching and the cache refresh.
#include <gtest/gtest.h>

#include "kestrova/memory/embeddings.hpp"
#include "memory/semantic_fixture.hpp"

namespace kestrova::memory {
namespace {

using detail::embedding_blob;
using detail::embedding_vector;
using testing::FixedEmbedder;
using testing::refusal;
using testing::SemanticTest;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(EmbeddingBlob, LittleEndianFloat32RoundTrip) {
  EXPECT_EQ(hex(embedding_blob({1, 0}).bytes), "00 00 80 3F 00 00 00 00");
  EXPECT_EQ(hex(embedding_blob({1, -2, 0.5}).bytes), "00 00 80 3F 00 00 00 C0 00 00 00 3F");
  EXPECT_EQ(embedding_vector(embedding_blob({1, 0}), 2), (Vector{1, 0}));
  EXPECT_EQ(embedding_vector(embedding_blob({1, -2, 0.5}), 3), (Vector{1, -2, 0.5}));
  EXPECT_TRUE(embedding_blob({}).bytes.empty());
  EXPECT_THROW(embedding_vector(embedding_blob({1, 0}), 3), InvalidArgument);
}

TEST(EmbeddingBlob, Float32Range) {
  const std::string message = "embedding provider returned values outside float32 range";
  for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), 3.5e38}) {
    EXPECT_EQ(refusal([&] { embedding_blob({1, bad}); }), message) << bad;
  }
  EXPECT_EQ(embedding_vector(embedding_blob({3.4028235e+38}), 1)[0], 3.4028234663852886e+38);
}

TEST(EmbeddingText, CutsAtSixteenThousandCodePoints) {
  EXPECT_EQ(detail::embedding_text(std::string(20000, 'a')), std::string(16000, 'a'));
  EXPECT_EQ(detail::embedding_text(std::string(16000, 'b')).size(), 16000u);
  std::string wide;
  for (int i = 0; i < 16001; ++i) wide += "\xf0\x9f\x98\x80";  // outside the BMP: one each
  EXPECT_EQ(detail::embedding_text(wide).size(), 16000u * 4);
  std::string shared(16000, 'x');
  EXPECT_EQ(detail::embedding_text(shared + "1"), detail::embedding_text(shared + "2"));
  EXPECT_NE(detail::fact_text_hash(shared + "1"), detail::fact_text_hash(shared + "2"));
  EXPECT_EQ(detail::fact_text_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

std::vector<std::size_t> batch_sizes(const std::vector<std::size_t>& lengths) {
  std::vector<FactRow> rows;
  for (std::size_t n : lengths) rows.push_back(FactRow{"id", std::string(n, 'a')});
  std::vector<detail::StaleItem> stale;
  for (const FactRow& r : rows) stale.push_back(detail::StaleItem{&r, ""});
  std::vector<std::size_t> sizes;
  for (const auto& b : detail::embedding_batches(stale)) sizes.push_back(b.size());
  return sizes;
}

TEST(EmbeddingBatches, CountAndCharacterLimits) {
  EXPECT_EQ(batch_sizes(std::vector<std::size_t>(33, 5)), (std::vector<std::size_t>{32, 1}));
  EXPECT_EQ(batch_sizes(std::vector<std::size_t>(20, 4000)), (std::vector<std::size_t>{16, 4}));
  EXPECT_EQ(batch_sizes(std::vector<std::size_t>(5, 20000)), (std::vector<std::size_t>{4, 1}));
  EXPECT_EQ(batch_sizes({30000, 30000, 10000}), (std::vector<std::size_t>{3}));
  EXPECT_TRUE(batch_sizes({}).empty());
}

TEST(ValidateEmbeddingVectors, OrderOfChecks) {
  using detail::validate_embedding_vectors;
  EXPECT_EQ(refusal([] {
              validate_embedding_vectors({{1}, {1}}, 3);
            }),
            "embedding provider returned the wrong vector count");
  for (const std::vector<Vector>& bad :
       {std::vector<Vector>{{1, 2, 3}, {1, 2, 3, 4}}, std::vector<Vector>{{}},
        std::vector<Vector>{Vector(8193, 1.0)}}) {
    EXPECT_EQ(refusal([&] { validate_embedding_vectors(bad, bad.size()); }),
              "embedding provider returned invalid dimensions");
  }
  EXPECT_EQ(refusal([] { validate_embedding_vectors({}, 0); }),
            "embedding provider returned invalid dimensions");
  EXPECT_EQ(validate_embedding_vectors({Vector(8192, 1.0)}, 1), 8192u);
  // Lengths are checked for every vector before any element.
  EXPECT_EQ(refusal([] {
              validate_embedding_vectors({{NAN}, {1, 2}}, 2);
            }),
            "embedding provider returned invalid dimensions");
  EXPECT_EQ(refusal([] {
              validate_embedding_vectors({{1}, {NAN}}, 2);
            }),
            "embedding provider returned values outside float32 range");
}

class RefreshTest : public SemanticTest {
 protected:
  std::vector<FactRow> facts(int n, const std::string& prefix = "fact ") {
    std::vector<FactRow> rows;
    for (int i = 0; i < n; ++i) {
      std::string text = prefix + std::to_string(i);
      rows.push_back(FactRow{add_fact(text), text});
    }
    return rows;
  }
  FixedEmbedder embedder;
};

TEST_F(RefreshTest, OnlyStaleFactsAreSent) {
  std::vector<FactRow> rows = facts(3);
  Embedder provider = embedder.provider();
  EXPECT_EQ(detail::ensure_fact_embeddings(db(), rows, "m", provider, 3), 3);
  EXPECT_EQ(detail::ensure_fact_embeddings(db(), rows, "m", provider, 3), 0);
  EXPECT_EQ(embedder.calls.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM fact_embeddings"), 1);

  // Another model, another length or another text makes a fact stale.
  EXPECT_EQ(detail::ensure_fact_embeddings(db(), rows, "other", provider, 3), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings WHERE model = 'other'"), 3);
  embedder.fallback = {1, 2};
  EXPECT_EQ(detail::ensure_fact_embeddings(db(), rows, "other", provider, 2), 3);
  db().run("UPDATE facts SET text = 'changed' WHERE fact_id = ?", rows[1].fact_id);
  rows[1].text = "changed";
  EXPECT_EQ(detail::ensure_fact_embeddings(db(), rows, "other", provider, 2), 1);
  EXPECT_EQ(embedder.calls.back(), std::vector<std::string>{"changed"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 3);
}

TEST_F(RefreshTest, EarlierBatchesSurviveAFailure) {
  std::vector<FactRow> rows = facts(40);
  embedder.before_answer = [](std::size_t call) {
    if (call == 2) throw MemoryModelError("Local memory model is unavailable");
  };
  Embedder provider = embedder.provider();
  EXPECT_THROW(detail::ensure_fact_embeddings(db(), rows, "m", provider, 3), MemoryModelError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 32);
  EXPECT_FALSE(db().in_transaction());
  embedder.before_answer = nullptr;
  EXPECT_EQ(detail::ensure_fact_embeddings(db(), rows, "m", provider, 3), 8);
  EXPECT_EQ(embedder.calls.back().size(), 8u);
}

TEST_F(RefreshTest, ChangedDimensionsWriteNothing) {
  std::vector<FactRow> rows = facts(2);
  embedder.fallback = Vector(1024, 0.5);
  Embedder provider = embedder.provider();
  EXPECT_EQ(refusal([&] { detail::ensure_fact_embeddings(db(), rows, "m", provider, 768); }),
            "embedding provider changed dimensions within one operation");
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 0);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(RefreshTest, FactDeletedMeanwhileGetsNoRow) {
  std::vector<FactRow> rows = facts(3);
  embedder.before_answer = [&](std::size_t) {
    // Another connection deletes a fact while the model works.
    sqlite::Connection other(db().path());
    other.run("DELETE FROM facts WHERE fact_id = ?", rows[1].fact_id);
  };
  Embedder provider = embedder.provider();
  EXPECT_EQ(detail::ensure_fact_embeddings(db(), rows, "m", provider, 3), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 2);
}

TEST_F(RefreshTest, RowsDisappearWithTheirFact) {
  std::vector<FactRow> rows = facts(1);
  Embedder provider = embedder.provider();
  detail::ensure_fact_embeddings(db(), rows, "m", provider, 3);
  db().run("DELETE FROM facts");
  EXPECT_EQ(count("SELECT COUNT(*) FROM fact_embeddings"), 0);
}

}  // namespace
}  // namespace kestrova::memory
