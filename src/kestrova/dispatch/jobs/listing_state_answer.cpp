// The listing state's answers: the listing order of the kept texts, the
// answer made of them, and the jobs a listing hands out.
#include <algorithm>
#include <iterator>

#include "kestrova/base/text.hpp"
#include "kestrova/dispatch/jobs/listing_state.hpp"

namespace kestrova::dispatch::listing {

void ListingState::sort_order() const {
  if (!order_stale_) return;
  auto listed = [&](std::uint32_t i) {
    return i < entries_.size() && entries_[i].settled() && entries_[i].text;
  };
  auto first = [&](std::uint32_t a, std::uint32_t b) {
    return listed_first(*entries_[a].text, a, *entries_[b].text, b);
  };
  // What stays of the last order, in that order, and what came since (the
  // entries that moved among them): while what stayed is still in order,
  // the few that came are sorted and merged in; else the whole is sorted
  // again. What stayed is a part of a sorted order, so in order unless the
  // places it was sorted by moved.
  std::vector<bool> seen(entries_.size());
  for (std::uint32_t i : order_moved_) {
    if (i < seen.size()) seen[i] = true;
  }
  std::vector<std::uint32_t> stayed;
  stayed.reserve(order_.size());
  for (std::uint32_t i : order_) {
    if (listed(i) && !seen[i]) {
      seen[i] = true;
      stayed.push_back(i);
    }
  }
  for (std::uint32_t i : order_moved_) {
    if (i < seen.size()) seen[i] = false;
  }
  for (std::uint32_t i : stayed) seen[i] = true;
  bool in_order = true;
  for (std::size_t k = 1; order_unchecked_ && in_order && k < stayed.size(); ++k) {
    in_order = first(stayed[k - 1], stayed[k]);
  }
  std::vector<std::uint32_t> came;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (listed(i) && !seen[i]) came.push_back(i);
  }
  if (!in_order) {
    stayed.insert(stayed.end(), came.begin(), came.end());
    came.clear();
    sorted_by_key(stayed);
  }
  sorted_by_key(came);
  order_.clear();
  order_.reserve(stayed.size() + came.size());
  std::merge(stayed.begin(), stayed.end(), came.begin(), came.end(), std::back_inserter(order_),
             first);
  order_stale_ = false;
  order_moved_.clear();
  order_unchecked_ = false;
}

void ListingState::sorted_by_key(std::vector<std::uint32_t>& at) const {
  // The packed keys side by side, so the comparisons stay in cache.
  struct Place {
    PackedKey packed;
    std::uint32_t at;
  };
  std::vector<Place> places;
  places.reserve(at.size());
  for (std::uint32_t i : at)
    places.push_back(Place{text::packed_prefix<4>(entries_[i].text->key), i});
  std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
    if (a.packed != b.packed) return a.packed > b.packed;
    return listed_first(*entries_[a.at].text, a.at, *entries_[b.at].text, b.at);
  });
  for (std::size_t k = 0; k < places.size(); ++k) at[k] = places[k].at;
}

void ListingState::take_others(std::vector<Listed>& others) {
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.kind == Kind::kNoFile || (e.settled() && e.text)) continue;
    others.push_back(
        Listed{std::string(e.name), i, e.kind, e.settled(), e.record, std::move(e.once)});
  }
}

void ListingState::take_records(std::vector<Listed>& settled, std::vector<Listed>& others) {
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    if (e.kind == Kind::kNoFile) continue;
    const bool kept = e.settled() && e.record;
    Listed item{kept ? std::string() : std::string(e.name), i, e.kind, kept, e.record, nullptr};
    // A long history's records would cost tens of megabytes to keep.
    if (kept) e.record = nullptr;
    (kept ? settled : others).push_back(std::move(item));
  }
  // Newest first, records without a start time last, equal keys in listing order.
  std::sort(settled.begin(), settled.end(), [](const Listed& a, const Listed& b) {
    const std::string_view ka = started_key(*a.record), kb = started_key(*b.record);
    return ka != kb ? ka > kb : a.pos < b.pos;
  });
}

void ListingState::take_unfinished(std::vector<Listed>& unfinished) const {
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.kind == Kind::kRecord && !e.finished && e.record) {
      unfinished.push_back(Listed{std::string(e.name), i, e.kind, false, e.record, nullptr});
    }
  }
}

void ListingState::take_recordless(std::vector<std::string>& names) const {
  for (const Entry& e : entries_) {
    if (e.kind == Kind::kNoFile) names.emplace_back(e.name);
  }
}

void ListingState::keep_text(std::uint32_t pos, const JobRecord& record,
                             std::shared_ptr<const KeptText> text) {
  // The same record object tells that the entry was not read again since.
  if (pos >= entries_.size()) return;
  Entry& e = entries_[pos];
  if (!e.settled() || !record || e.record != record || e.text) return;
  e.set_text(std::move(text));
  e.record = nullptr;
  moved_in_order(pos);
  changed();
  mark_unsaved(e);
  ++kept_generation_;
}

std::shared_ptr<const Answer> ListingState::kept_answer() const {
  return answer_ && answer_generation_ == kept_generation_ ? answer_ : nullptr;
}

std::shared_ptr<const Answer> ListingState::make_answer() {
  // A listing order to be made again makes the answer again too.
  if (!order_stale_) {
    if (std::shared_ptr<const Answer> kept = kept_answer()) return kept;
  }
  sort_order();
  auto made = std::make_shared<Answer>();
  made->texts.reserve(order_.size());
  made->views.reserve(order_.size());
  for (std::uint32_t i : order_) {
    const std::shared_ptr<const KeptText>& text = entries_[i].text;
    made->views.push_back(text->text);
    made->utf8 = made->utf8 && text->utf8;
    made->texts.push_back(text);
  }
  answer_ = made;
  answer_generation_ = kept_generation_;
  return made;
}

}  // namespace kestrova::dispatch::listing
