// The local model client against a fake model server on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kestrova/base/json.hpp"
#include "kestrova/memory/models_client.hpp"
#include "support/harness.hpp"
#include "support/loopback_server.hpp"

namespace kestrova::memory {
namespace {

using kestrova::testing::HomeTest;
using kestrova::testing::LoopbackServer;
using kestrova::testing::TempHomeOptions;

// --- base URL ------------------------------------------------------------------

struct UrlCase {
  std::string input;
  std::string expected;  // normalised URL, or the error message
  bool ok;
};

class BaseUrlTest : public HomeTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(BaseUrlTest, NormalisesOrRefuses) {
  const UrlCase& c = GetParam();
  if (c.ok) {
    EXPECT_EQ(loopback_base_url(c.input), c.expected);
  } else {
    try {
      loopback_base_url(c.input);
      FAIL() << "accepted " << c.input;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.expected) << c.input;
    }
  }
}

constexpr const char* kNotHttp = "Memory model URL must be an HTTP(S) loopback URL";
constexpr const char* kCredentials =
    "Memory model URL must not contain credentials, query, or fragment";
constexpr const char* kNotLoopback = "Memory model URL must resolve explicitly to loopback";

INSTANTIATE_TEST_SUITE_P(
    Table, BaseUrlTest,
    ::testing::Values(UrlCase{"http://127.0.0.1:11434", "http://127.0.0.1:11434", true},
                      UrlCase{"  http://127.0.0.1:11434///  ", "http://127.0.0.1:11434", true},
                      UrlCase{"HTTP://127.0.0.1:11434/", "http://127.0.0.1:11434", true},
                      UrlCase{"https://127.0.0.1/ollama/", "https://127.0.0.1/ollama", true},
                      UrlCase{"http://127.0.0.1:11434/?", "http://127.0.0.1:11434", true},
                      UrlCase{"http://127.0.0.1:11434/#", "http://127.0.0.1:11434", true},
                      UrlCase{"http://127.255.3.4:1", "http://127.255.3.4:1", true},
                      UrlCase{"http://[::1]:11434/", "http://[::1]:11434", true},
                      UrlCase{"ftp://127.0.0.1", kNotHttp, false},
                      UrlCase{"127.0.0.1:11434", kNotHttp, false},
                      UrlCase{"http://", kNotHttp, false}, UrlCase{"   ", kNotHttp, false},
                      UrlCase{"http://user@127.0.0.1", kCredentials, false},
                      UrlCase{"http://:secret@127.0.0.1", kCredentials, false},
                      UrlCase{"http://127.0.0.1/?a=1", kCredentials, false},
                      UrlCase{"http://127.0.0.1/#frag", kCredentials, false},
                      UrlCase{"http://localhost:11434", kNotLoopback, false},
                      UrlCase{"http://example.com", kNotLoopback, false},
                      UrlCase{"http://127.1:11434", kNotLoopback, false},
                      UrlCase{"http://127.0.0.01", kNotLoopback, false},
                      UrlCase{"http://10.0.0.1", kNotLoopback, false},
                      UrlCase{"http://[::2]", kNotLoopback, false},
                      UrlCase{"http://[::ffff:127.0.0.1]", kNotLoopback, false}));

TEST(BaseUrl, BadPortAndBracketsAreRefusedBeforeAnyConnection) {
  EXPECT_THROW(loopback_base_url("http://127.0.0.1:port"), InvalidArgument);
  EXPECT_THROW(loopback_base_url("http://127.0.0.1:99999"), InvalidArgument);
  EXPECT_THROW(loopback_base_url("http://[::1"), InvalidArgument);
  // Brackets are for IPv6: an IPv4 loopback address inside them is malformed.
  for (const char* bracketed : {"http://[127.0.0.1]:11434", "http://[127.0.0.1]"}) {
    try {
      loopback_base_url(bracketed);
      ADD_FAILURE() << "accepted " << bracketed;
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "Memory model URL has an invalid IPv6 address");
    }
  }
}

// --- exchanges -------------------------------------------------------------------

class ModelServerTest : public HomeTest {
 protected:
  ModelServerTest()
      : HomeTest(TempHomeOptions{{{"KESTROVA_MEMORY_MODEL_TIMEOUT", "0.5"}}}),
        server_(std::make_unique<LoopbackServer>()) {}

  LoopbackServer& server() { return *server_; }
  std::string url() const { return server_->url(); }

  void answer(std::string_view path, int status, std::string body) {
    server().reply("POST", path, status, std::move(body));
  }

  std::string model_error(const std::function<void()>& call) {
    try {
      call();
    } catch (const MemoryModelError& e) {
      return e.what();
    }
    return "(no MemoryModelError)";
  }

  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(ModelServerTest, EmbedSendsCompactBodyAndConvertsVectors) {
  answer("/api/embed", 200, R"({"model":"m","embeddings":[[1,-2.5,"1.5",true],[0,0,0,1e-3]]})");
  std::vector<Vector> v = embed_texts({"caf\xc3\xa9", "two"}, Json("  nomic  "), url() + "/");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], (Vector{1.0, -2.5, 1.5, 1.0}));
  EXPECT_EQ(v[1], (Vector{0.0, 0.0, 0.0, 0.001}));
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/embed");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"model\":\"nomic\",\"input\":[\"caf\xc3\xa9\",\"two\"]}");
}

TEST_F(ModelServerTest, EmbedOfNothingSendsNothing) {
  EXPECT_TRUE(embed_texts({}, Json(42), url()).empty());
  EXPECT_TRUE(server().requests().empty());
  EXPECT_THROW(embed_texts({"x"}, Json("  "), url()), InvalidArgument);
  EXPECT_THROW(embed_texts({"x"}, Json(3), url()), InvalidArgument);
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ModelServerTest, UsesTheConfiguredUrlWhenNoneIsPassed) {
  home().set_env("KESTROVA_MEMORY_MODEL_URL", url() + "/base/");
  home().install_settings();
  answer("/base/api/embed", 200, R"({"embeddings":[[1]]})");
  EXPECT_EQ(embed_texts({"a"}, Json("m")).size(), 1u);
}

struct ReplyCase {
  std::string body;
  std::string message;
};

class EmbedReplyTest : public ModelServerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(EmbedReplyTest, RefusesBadReplies) {
  answer("/api/embed", 200, GetParam().body);
  EXPECT_EQ(model_error([&] {
              embed_texts({"a", "b"}, Json("m"), url());
            }),
            GetParam().message)
      << GetParam().body;
}

std::string vector_of(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "1" : ",1";
  return s + "]";
}

INSTANTIATE_TEST_SUITE_P(
    Table, EmbedReplyTest,
    ::testing::Values(
        ReplyCase{"[]", "Local memory model returned an invalid response object"},
        ReplyCase{"42", "Local memory model returned an invalid response object"},
        ReplyCase{"", "Local memory model returned invalid JSON"},
        ReplyCase{"{\"embeddings\":", "Local memory model returned invalid JSON"},
        ReplyCase{"{\"x\":\"\xff\"}", "Local memory model returned invalid JSON"},
        ReplyCase{"{}", "Local embedding model returned the wrong vector count"},
        ReplyCase{R"({"embeddings":{"a":1}})",
                  "Local embedding model returned the wrong vector count"},
        ReplyCase{R"({"embeddings":[[1]]})",
                  "Local embedding model returned the wrong vector count"},
        ReplyCase{R"({"embeddings":[[1],[1],[1]]})",
                  "Local embedding model returned the wrong vector count"},
        ReplyCase{R"({"embeddings":[[1],[]]})", "Local embedding model returned an empty vector"},
        ReplyCase{R"({"embeddings":[[1],5]})", "Local embedding model returned an empty vector"},
        ReplyCase{R"({"embeddings":[[1],[null]]})",
                  "Local embedding model returned a non-numeric vector"},
        ReplyCase{R"({"embeddings":[[1],["x"]]})",
                  "Local embedding model returned a non-numeric vector"},
        ReplyCase{R"({"embeddings":[[1],[1e999]]})",
                  "Local embedding model returned a non-finite vector"},
        ReplyCase{R"({"embeddings":[[1],[NaN]]})",
                  "Local embedding model returned a non-finite vector"},
        ReplyCase{R"({"embeddings":[[1],["-inf"]]})",
                  "Local embedding model returned a non-finite vector"},
        ReplyCase{R"({"embeddings":[[1],[3.5e38]]})",
                  "Local embedding model returned values outside float32 range"},
        ReplyCase{R"({"embeddings":[[1,2,3],[1,2,3,4]]})",
                  "Local embedding model returned inconsistent dimensions"},
        ReplyCase{"{\"embeddings\":[" + vector_of(8193) + "," + vector_of(8193) + "]}",
                  "Local embedding model returned too many dimensions"},
        ReplyCase{"{\"embeddings\":[" + vector_of(8192) + "," + vector_of(8193) + "]}",
                  "Local embedding model returned inconsistent dimensions"}));

TEST_F(ModelServerTest, AcceptsTheLimitsExactly) {
  answer("/api/embed", 200,
         "{\"embeddings\":[" + vector_of(8192) + ",[3.4028235e+38" + std::string(8191 * 2, ' ') +
             "]]}");
  // The second vector has one element: inconsistent, so test the float limit alone.
  answer("/api/embed", 200, R"({"embeddings":[[3.4028235e+38],[-3.4028235e+38]]})");
  std::vector<Vector> v = embed_texts({"a", "b"}, Json("m"), url());
  EXPECT_EQ(v[0][0], 3.4028235e+38);
  answer("/api/embed", 200, "{\"embeddings\":[" + vector_of(8192) + "," + vector_of(8192) + "]}");
  EXPECT_EQ(embed_texts({"a", "b"}, Json("m"), url())[1].size(), 8192u);
}

TEST_F(ModelServerTest, BodyCapIsExactlyTwoMillionBytes) {
  std::string head = R"({"embeddings":[[1]]})";
  std::string exact = head + std::string(2000000 - head.size(), ' ');
  answer("/api/embed", 200, exact);
  EXPECT_EQ(embed_texts({"a"}, Json("m"), url()).size(), 1u);
  answer("/api/embed", 200, exact + " ");
  EXPECT_EQ(model_error([&] { embed_texts({"a"}, Json("m"), url()); }),
            "Local memory model response exceeded the size limit");
}

TEST_F(ModelServerTest, DecodesUtf16AndUtf8WithByteOrderMark) {
  std::string utf8 = R"({"embeddings":[[2]]})";
  std::string utf16le;
  for (char c : utf8) {
    utf16le += c;
    utf16le += '\0';
  }
  answer("/api/embed", 200, utf16le);
  EXPECT_EQ(embed_texts({"a"}, Json("m"), url())[0][0], 2.0);
  answer("/api/embed", 200, "\xef\xbb\xbf" + utf8);
  EXPECT_EQ(embed_texts({"a"}, Json("m"), url())[0][0], 2.0);
  EXPECT_THROW(detail::decode_json_bytes(std::string("\xff\xfe\x00\xd8", 4)), DecodeError);
}

// Every encoding the first bytes can announce, with and without a byte-order
// mark, decodes to the same text; a non-ASCII character survives each.
TEST(ReplyEncoding, RecognisedFromTheFirstBytes) {
  const std::u32string text = U"{\"t\":\"\u00e9\U0001F600\"}";
  auto encode = [&](int width, bool big_endian) {
    std::string out;
    auto put = [&](char32_t unit, int bytes) {
      for (int k = 0; k < bytes; ++k) {
        int shift = 8 * (big_endian ? bytes - 1 - k : k);
        out += static_cast<char>((unit >> shift) & 0xff);
      }
    };
    for (char32_t cp : text) {
      if (width == 4) {
        put(cp, 4);
      } else if (cp >= 0x10000) {
        put(0xD800 + ((cp - 0x10000) >> 10), 2);
        put(0xDC00 + ((cp - 0x10000) & 0x3ff), 2);
      } else {
        put(cp, 2);
      }
    }
    return out;
  };
  const std::string utf8 = "{\"t\":\"\xc3\xa9\xf0\x9f\x98\x80\"}";
  for (int width : {2, 4}) {
    for (bool big_endian : {false, true}) {
      std::string body = encode(width, big_endian);
      EXPECT_EQ(detail::decode_json_bytes(body), utf8) << width << big_endian;
      std::string bom = width == 2 ? (big_endian ? std::string("\xfe\xff") : "\xff\xfe")
                                   : (big_endian ? std::string("\0\0\xfe\xff", 4)
                                                 : std::string("\xff\xfe\0\0", 4));
      EXPECT_EQ(detail::decode_json_bytes(bom + body), utf8) << width << big_endian;
    }
  }
  EXPECT_THROW(detail::decode_json_bytes(encode(4, true) + std::string(1, '\0')), DecodeError);
  EXPECT_THROW(detail::decode_json_bytes("{\"t\":\"\xc3\"}"), DecodeError);
}

TEST_F(ModelServerTest, StatusAndTransportFailures) {
  answer("/api/embed", 404, "{}");
  EXPECT_EQ(model_error([&] { embed_texts({"a"}, Json("m"), url()); }),
            "Local memory model returned HTTP 404");
  // The status decides, not the error body: an oversize one is not read.
  answer("/api/embed", 500, std::string(2000001, ' '));
  EXPECT_EQ(model_error([&] { embed_texts({"a"}, Json("m"), url()); }),
            "Local memory model returned HTTP 500");
  // A redirect is not followed: the text must not leave the checked address.
  server().on("POST", "/api/embed", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:1/elsewhere");
  });
  EXPECT_EQ(model_error([&] { embed_texts({"a"}, Json("m"), url()); }),
            "Local memory model returned HTTP 302");

  std::string closed = url();
  server_.reset();  // nothing listens there any more
  EXPECT_EQ(model_error([&] { embed_texts({"a"}, Json("m"), closed); }),
            "Local memory model is unavailable at " + closed);
}

TEST_F(ModelServerTest, ServerStallingPastTheTimeoutIsUnavailable) {
  server().on("POST", "/api/embed", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(R"({"embeddings":[[1]]})", "application/json");
  });
  EXPECT_EQ(model_error([&] { embed_texts({"a"}, Json("m"), url()); }),
            "Local memory model is unavailable at " + url());
}

TEST_F(ModelServerTest, AnErrorStatusWhoseBodyStallsStillReportsTheStatus) {
  std::atomic<bool> release{false};
  server().on("POST", "/api/embed", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("busy", 4);
      for (int i = 0; i < 300 && !release; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      sink.done();
      return true;
    });
  });
  EXPECT_EQ(model_error([&] { embed_texts({"a"}, Json("m"), url()); }),
            "Local memory model returned HTTP 503");
  release = true;
}

TEST_F(ModelServerTest, FailuresKeepTheirCauseOutOfTheMessage) {
  answer("/api/embed", 200, "not json");
  try {
    embed_texts({"a"}, Json("m"), url());
    FAIL();
  } catch (const MemoryModelError& e) {
    EXPECT_STREQ(e.what(), "Local memory model returned invalid JSON");
    EXPECT_NE(dynamic_cast<const std::nested_exception*>(&e), nullptr);
  }
}

TEST_F(ModelServerTest, ProxySettingsAreIgnored) {
  kestrova::testing::ScopedEnv env;
  env.set("http_proxy", "http://127.0.0.1:1");
  env.set("HTTP_PROXY", "http://127.0.0.1:1");
  env.set("all_proxy", "http://127.0.0.1:1");
  answer("/api/embed", 200, R"({"embeddings":[[1]]})");
  EXPECT_EQ(embed_texts({"a"}, Json("m"), url()).size(), 1u);
}

// --- consolidation ---------------------------------------------------------------

Json two_facts() {
  return Json::parse(R"([{"fact_id":"a1","text":"uses ninja"},{"fact_id":"b2","text":"ünïcode"}])");
}

TEST_F(ModelServerTest, ConsolidateSendsTheChatRequest) {
  answer(
      "/api/chat", 200,
      R"({"message":{"role":"assistant","content":"{\"text\":\"t\",\"supporting_fact_ids\":[\"a1\",\"b2\"],\"extra\":1}"}})");
  Json proposal = consolidate_facts(two_facts(), Json(" llama "), url());
  EXPECT_EQ(json::dump(proposal, json::compact()),
            R"({"text":"t","supporting_fact_ids":["a1","b2"],"extra":1})");
  std::string expected =
      R"({"model":"llama","stream":false,"format":{"type":"object","properties":{"text":{"type":"string"},"supporting_fact_ids":{"type":"array","items":{"type":"string"},"minItems":2}},"required":["text","supporting_fact_ids"],"additionalProperties":false},"options":{"temperature":0},"messages":[{"role":"system","content":"Generalize only the supplied facts. Combine meaning supported by at least two distinct facts into one concise paraphrase. Do not copy any source text verbatim. Do not infer, predict, or add details. Return the exact IDs that support the paraphrase."},{"role":"user","content":"Consolidate these already-redacted JSON Lines facts:\n{\"fact_id\":\"a1\",\"text\":\"uses ninja\"}\n{\"fact_id\":\"b2\",\"text\":\"ünïcode\"}"}]})";
  EXPECT_EQ(server().requests().at(0).body, expected);
}

TEST_F(ModelServerTest, ConsolidateChecksArgumentsFirst) {
  Json one = Json::array({two_facts()[0]});
  try {
    consolidate_facts(one, Json(""), url());
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "consolidation requires at least two facts");
  }
  try {
    consolidate_facts(two_facts(), Json(" "), "http://localhost");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "consolidation model must be a non-empty string");
  }
  EXPECT_TRUE(server().requests().empty());
}

class ChatReplyTest : public ModelServerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ChatReplyTest, RefusesBadContent) {
  answer("/api/chat", 200, GetParam().body);
  EXPECT_EQ(model_error([&] { consolidate_facts(two_facts(), Json("m"), url()); }),
            GetParam().message)
      << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChatReplyTest,
    ::testing::Values(ReplyCase{"{}", "Local consolidation model returned no structured content"},
                      ReplyCase{R"({"message":"x"})",
                                "Local consolidation model returned no structured content"},
                      ReplyCase{R"({"message":{"content":5}})",
                                "Local consolidation model returned no structured content"},
                      ReplyCase{R"({"message":{"content":""}})",
                                "Local consolidation model returned invalid structured content"},
                      ReplyCase{R"({"message":{"content":"{nope"}})",
                                "Local consolidation model returned invalid structured content"},
                      ReplyCase{R"({"message":{"content":"[1,2]"}})",
                                "Local consolidation model returned an invalid proposal"}));

TEST_F(ModelServerTest, ProposalWithoutTextIsReturnedUnchanged) {
  answer("/api/chat", 200, R"({"message":{"content":"{\"other\":true}"}})");
  EXPECT_EQ(consolidate_facts(two_facts(), Json("m"), url()), Json::parse(R"({"other":true})"));
}

}  // namespace
}  // namespace kestrova::memory
