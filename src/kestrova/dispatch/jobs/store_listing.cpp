// Job listings that stay right and fast as the history grows: a listing
// keeps what it read of every job (`listing_state`) and, for the next
// process, in a listing file beside the jobs root (`listing_file`); it
// compares every record's stamp each time and reads again only what moved,
// and it reconciles the jobs that are still unfinished.
#include <algorithm>
#include <cassert>
#include <mutex>

#include "kestrova/base/errors.hpp"
#include "kestrova/dispatch/jobs/listing_state.hpp"
#include "kestrova/dispatch/jobs/store.hpp"

namespace kestrova::dispatch {

namespace {

using listing::GuardedState;
using listing::KeptText;
using listing::Kind;
using listing::Listed;
using listing::ListingState;

// The record of an unsettled job after reconciliation. A job whose lock
// could not be taken in time is busy, not broken: it is listed as read. One
// whose reconciliation fails is listed as stored, with why it could not be
// brought up to date: a readable record is never called unreadable, and one
// broken step hides no job.
JobRecord reconciled(const Listed& item) {
  if (item.settled || !reconcile_may_change(*item.record)) return item.record;
  try {
    return std::make_shared<const Json>(reconcile_job(*item.record));
  } catch (const LockTimeout&) {
    return item.record;
  } catch (const std::exception& e) {
    Json shown = *item.record;
    shown[kUnreconciledKey] = describe(e);
    return std::make_shared<const Json>(std::move(shown));
  }
}

// A rendered or kept text at its place in the directory listing.
struct Placed {
  std::shared_ptr<const KeptText> text;
  std::uint32_t pos;
};

bool placed_first(const Placed& a, const Placed& b) {
  return listing::listed_first(*a.text, a.pos, *b.text, b.pos);
}

// A listing's texts from its answer, which one owner keeps.
JobTexts answer_texts(std::shared_ptr<const listing::Answer> answer) {
  JobTexts out;
  out.texts = answer->views;
  out.utf8 = answer->utf8;
  out.owners.push_back(std::move(answer));
  return out;
}

// Merges the two runs `a` and `b`, each already in listing order, by
// `first(x, y)` (whether x lists before y), an item of `a` before an equal
// one of `b`; `emit` receives each item in turn.
template <typename A, typename B, typename First, typename EmitA, typename EmitB>
void merge_runs(A& a, B& b, const First& first, const EmitA& emit_a, const EmitB& emit_b) {
  auto x = a.begin();
  auto y = b.begin();
  while (x != a.end() || y != b.end()) {
    if (y == b.end() || (x != a.end() && first(*x, *y))) {
      emit_a(*x++);
    } else {
      emit_b(*y++);
    }
  }
}

// Writes what the listing's state asked for: the whole file, then which file
// it is, or a change block, whose failure makes the next write whole. Outside
// the state's lock, which each note takes again.
void save_file(const std::filesystem::path& root, GuardedState& g,
               const ListingState::FileWrite& write) {
  if (write.bytes.empty()) return;
  const std::filesystem::path path = listing::listing_path(root, g.state.file_name());
  if (write.whole) {
    listing::save_listing(path, write.bytes);
    std::optional<fs::FileStamp> stamp;
    try {
      stamp = fs::stamp_path(path);
    } catch (const std::exception&) {
    }
    std::lock_guard lock(g.mu);
    g.state.file_written(stamp);
  } else if (!listing::append_listing(path, write.file, write.bytes)) {
    std::lock_guard lock(g.mu);
    g.state.file_lost();
  }
}

}  // namespace

std::vector<JobRecord> list_jobs(std::vector<std::string>* unreadable) {
  const std::filesystem::path root = jobs_root();
  GuardedState& g = listing::state_for(root, kDefaultListingFile);
  std::vector<Listed> settled, others;
  std::vector<std::string> recordless;
  {
    std::lock_guard lock(g.mu);
    if (!g.state.refresh(root, ListingState::Need::kRecords, nullptr)) return {};
    g.state.take_records(settled, others);
    g.state.take_recordless(recordless);
  }
  remove_abandoned_job_dirs(recordless);
  // Reconciliation runs outside the state's lock: it writes records and
  // calls hooks that may list jobs themselves.
  struct Ordered {
    JobRecord record;
    std::uint32_t pos;
  };
  std::vector<Ordered> rest;
  for (const Listed& item : others) {
    if (item.kind == Kind::kUnreadable) {
      if (unreadable) unreadable->push_back(item.name);
      continue;
    }
    if (JobRecord record = reconciled(item)) rest.push_back({record, item.pos});
  }
  auto before = [](const JobRecord& a, std::uint32_t a_pos, const JobRecord& b,
                   std::uint32_t b_pos) {
    const std::string_view ka = listing::started_key(*a), kb = listing::started_key(*b);
    return ka != kb ? ka > kb : a_pos < b_pos;
  };
  std::sort(rest.begin(), rest.end(), [&](const Ordered& a, const Ordered& b) {
    return before(a.record, a.pos, b.record, b.pos);
  });
  std::vector<JobRecord> records;
  records.reserve(settled.size() + rest.size());
  merge_runs(
      settled, rest,
      [&](const Listed& x, const Ordered& y) { return before(x.record, x.pos, y.record, y.pos); },
      [&](Listed& x) { records.push_back(std::move(x.record)); },
      [&](Ordered& y) { records.push_back(std::move(y.record)); });
  return records;
}

JobTexts list_job_texts(const JobTextRender& render, std::vector<std::string>* unreadable,
                        const JobTextListing& listing, const JobTextsAhead& ahead) {
  const std::filesystem::path root = jobs_root();
  GuardedState& g = listing::state_for(root, listing.file_name);
  const JobTextRender* lean = listing.lean ? &render : nullptr;
  std::vector<Listed> others;
  std::shared_ptr<const listing::Answer> kept;
  std::vector<std::uint32_t> kept_at;  // each kept text's position
  ListingState::FileWrite file;
  std::vector<std::string> recordless;
  {
    std::lock_guard lock(g.mu);
    const ListingState::AnswerAhead offer = [&](const std::shared_ptr<const listing::Answer>& a) {
      try {
        ahead(answer_texts(a));
      } catch (const std::exception&) {
        // Work made ahead is made again from the answer.
      }
    };
    if (!g.state.refresh(root, ListingState::Need::kTexts, lean, ahead ? &offer : nullptr)) {
      return {};
    }
    // The kept texts of settled jobs, made into one answer at most once per
    // change of them: a history whose every job is settled with its text is
    // answered from them alone.
    kept = g.state.make_answer();
    g.state.take_others(others);
    g.state.take_recordless(recordless);
    if (others.empty()) {
      file = g.state.take_file();
    } else {
      kept_at = g.state.kept_positions();
      assert(kept_at.size() == kept->texts.size());
    }
  }
  remove_abandoned_job_dirs(recordless);
  if (others.empty()) {
    save_file(root, g, file);
    return answer_texts(kept);
  }

  // The jobs without a kept text: reconciled when they may still change,
  // rendered, and kept when settled and made from the record alone.
  std::vector<Placed> rest;
  struct Keep {
    std::uint32_t pos;
    JobRecord record;
    std::shared_ptr<const KeptText> text;
  };
  std::vector<Keep> to_keep;
  for (const Listed& item : others) {
    if (item.kind == Kind::kUnreadable) {
      if (unreadable) unreadable->push_back(item.name);
      continue;
    }
    // A text its read made for this listing and did not keep.
    if (item.text) {
      rest.push_back(Placed{item.text, item.pos});
      continue;
    }
    JobRecord record = reconciled(item);
    if (!record) continue;
    TextSource source = TextSource::kRecord;
    std::string text = render(*record, source);
    auto made = listing::own_text(std::string(listing::started_key(*record)), std::move(text));
    // Only a text of the record alone is kept here; a lean listing keeps
    // those made with result.md as it reads their records.
    if (source == TextSource::kRecord && item.settled) {
      to_keep.push_back(Keep{item.pos, item.record, made});
    }
    rest.push_back(Placed{std::move(made), item.pos});
  }
  {
    std::lock_guard lock(g.mu);
    for (Keep& k : to_keep) g.state.keep_text(k.pos, k.record, std::move(k.text));
    file = g.state.take_file();
  }
  save_file(root, g, file);
  if (rest.empty()) return answer_texts(kept);

  // The kept answer and the texts made now, merged: one owner for the kept
  // ones, one for each text made.
  std::sort(rest.begin(), rest.end(), placed_first);
  JobTexts out;
  out.texts.reserve(kept->views.size() + rest.size());
  out.owners.reserve(1 + rest.size());
  out.utf8 = kept->utf8;
  struct KeptAt {
    std::size_t k;
  };
  std::vector<KeptAt> in_order(kept->texts.size());
  for (std::size_t k = 0; k < in_order.size(); ++k) in_order[k].k = k;
  merge_runs(
      in_order, rest,
      [&](const KeptAt& x, const Placed& y) {
        return listing::listed_first(*kept->texts[x.k], kept_at[x.k], *y.text, y.pos);
      },
      [&](const KeptAt& x) { out.texts.push_back(kept->views[x.k]); },
      [&](Placed& y) {
        out.texts.push_back(y.text->text);
        out.utf8 = out.utf8 && y.text->utf8;
        out.owners.push_back(std::move(y.text));
      });
  out.owners.push_back(std::move(kept));
  return out;
}

void reconcile_unfinished_jobs() {
  const std::filesystem::path root = jobs_root();
  GuardedState& g = listing::state_for(root, kDefaultListingFile);
  std::vector<Listed> unfinished;
  std::vector<std::string> recordless;
  ListingState::FileWrite file;
  {
    std::lock_guard lock(g.mu);
    if (!g.state.refresh(root, ListingState::Need::kStamps, nullptr)) return;
    g.state.take_unfinished(unfinished);
    g.state.take_recordless(recordless);
    file = g.state.take_file();
  }
  save_file(root, g, file);
  remove_abandoned_job_dirs(recordless);
  for (const Listed& item : unfinished) (void)reconciled(item);
}

}  // namespace kestrova::dispatch
