// The member container of JSON objects: members in the order they were added,
// found by key in constant time once an object is big enough to need it.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/base/keyed_hash.hpp"

namespace kestrova::json::detail {

// Objects up to this many members are searched member by member: that is as
// fast as hashing for them and keeps the many small objects the program holds
// free of a table.
inline constexpr std::size_t kIndexFrom = 16;

// An open-addressed table of member positions, keyed by a keyed hash of each
// member's key. It holds positions rather than keys, so it stays valid when the
// member vector grows and copies with it for free. Each slot also keeps its
// key's hash: a probe reads a member only when the hashes agree (a wide object
// being read looks up every new key, and members lie far apart in memory), and
// growing the table needs neither the keys nor their hashes again.
//
// The keys come from whoever wrote the text being read, so no lookup may cost
// more than a fixed number of slots whatever they are: the hash is keyed with
// a secret of this process, and no member sits more than kMaxProbe slots past
// its home. A key that would (the keys piled up under this table's hash key)
// makes the table draw a fresh secret key and place every member again.
class PositionIndex {
 public:
  // The most slots one lookup reads.
  static constexpr std::size_t kMaxProbe = 128;

  bool empty() const noexcept { return slots_.empty(); }
  void clear() noexcept { slots_.clear(); }

  // The position of `key` among `members`, or `members.size()` when absent.
  template <class Members>
  std::size_t find(const Members& members, std::string_view key) const noexcept {
    const std::uint32_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (std::size_t walked = 0; walked < kMaxProbe; ++walked, i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) break;
      if (hash_of(slot) != h) continue;
      const std::size_t p = position_of(slot);
      if (std::string_view(members[p].first) == key) return p;
    }
    return members.size();
  }

  // Records that `members[position]` was appended; grows the table to keep
  // it at most half full.
  template <class Members>
  void add(const Members& members, std::size_t position) {
    if ((position + 1) * 2 > slots_.size() && !grow(position + 1)) {
      rekey(members);
      return;
    }
    if (!place(hash(std::string_view(members[position].first)), position)) rekey(members);
  }

  // Indexes every member of `members` afresh: the first time the object is
  // wide enough to need it, and after a removal moved positions.
  template <class Members>
  void rebuild(const Members& members) {
    // The many small objects never take a key; a table takes the process's.
    if (slots_.empty()) key_ = hash::process_key();
    slots_.assign(table_size(members.size()), 0);
    if (!place_all(members)) rekey(members);
  }

  // The most slots a lookup of a present key reads (for tests and benches).
  std::size_t longest_probe() const noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] != 0) longest = std::max(longest, ((i - hash_of(slots_[i])) & mask) + 1);
    }
    return longest;
  }

 private:
  // A slot: the key's hash in the high half, the position plus one in the low
  // half (0 marks a free slot).
  static std::uint32_t hash_of(std::uint64_t slot) noexcept {
    return static_cast<std::uint32_t>(slot >> 32);
  }
  static std::size_t position_of(std::uint64_t slot) noexcept {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(slot)) - 1;
  }

  std::uint32_t hash(std::string_view key) const noexcept {
    return static_cast<std::uint32_t>(hash::siphash13(key_, key));
  }

  // Slots for `members` members: a power of two, at least twice as many.
  static std::size_t table_size(std::size_t members) noexcept {
    std::size_t size = 4 * kIndexFrom;
    while (size < members * 2) size *= 2;
    return size;
  }

  // Re-places the present slots in a table sized for `members` members;
  // false when one of them landed too far from its home.
  bool grow(std::size_t members) {
    std::vector<std::uint64_t> old(table_size(members), 0);
    old.swap(slots_);
    for (const std::uint64_t slot : old) {
      if (slot != 0 && !place(hash_of(slot), position_of(slot))) return false;
    }
    return true;
  }

  template <class Members>
  bool place_all(const Members& members) noexcept {
    for (std::size_t p = 0; p < members.size(); ++p) {
      if (!place(hash(std::string_view(members[p].first)), p)) return false;
    }
    return true;
  }

  // Draws fresh hash keys until every member of `members` lies within reach of
  // its home; every fourth try doubles the table as well. Keys that collide
  // under one secret key do not under another, so a try rarely fails twice.
  template <class Members>
  void rekey(const Members& members) {
    std::size_t size = std::max(slots_.size(), table_size(members.size()));
    for (unsigned attempt = 1;; ++attempt) {
      key_ = hash::fresh_key();
      if (attempt % 4 == 0) size *= 2;
      slots_.assign(size, 0);
      if (place_all(members)) return;
    }
  }

  // Puts `position` at the first free slot from the home of `h`; false
  // (nothing placed) when that is kMaxProbe slots or more past it.
  bool place(std::uint32_t h, std::size_t position) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (std::size_t walked = 0; slots_[i] != 0; ++walked, i = (i + 1) & mask) {
      if (walked + 1 == kMaxProbe) return false;
    }
    slots_[i] = (static_cast<std::uint64_t>(h) << 32) | static_cast<std::uint32_t>(position + 1);
    return true;
  }

  std::vector<std::uint64_t> slots_;
  hash::SipKey key_;  // set when the table is built
};

// The map interface the JSON value needs from its object type, over a vector
// of members in insertion order. Adding a key that is present keeps its
// position (the caller then assigns the value), as the readers and writers of
// stored files require.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
  using Members = std::vector<std::pair<const Key, T>, Allocator>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Members::value_type;
  using allocator_type = Allocator;
  using size_type = typename Members::size_type;
  using difference_type = typename Members::difference_type;
  using reference = typename Members::reference;
  using const_reference = typename Members::const_reference;
  using iterator = typename Members::iterator;
  using const_iterator = typename Members::const_iterator;
  using key_compare = std::equal_to<>;

  IndexedMap() = default;
  explicit IndexedMap(const Allocator& alloc) : members_(alloc) {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : members_(alloc) {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : members_(alloc) {
    insert(init.begin(), init.end());
  }
  IndexedMap(const IndexedMap&) = default;
  IndexedMap& operator=(const IndexedMap&) = default;
  // A moved-from map is left empty, table included.
  IndexedMap(IndexedMap&& other) noexcept
      : members_(std::move(other.members_)), index_(std::move(other.index_)) {
    other.members_.clear();
    other.index_.clear();
  }
  IndexedMap& operator=(IndexedMap&& other) noexcept {
    members_ = std::move(other.members_);
    index_ = std::move(other.index_);
    other.members_.clear();
    other.index_.clear();
    return *this;
  }
  ~IndexedMap() = default;

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  const_iterator cend() const noexcept { return members_.cend(); }
  size_type size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  size_type max_size() const noexcept { return members_.max_size(); }
  void clear() noexcept {
    members_.clear();
    index_.clear();
  }

  iterator find(const key_type& key) { return begin() + position(key); }
  const_iterator find(const key_type& key) const { return begin() + position(key); }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  iterator find(K&& key) {
    return begin() + position(std::string_view(key));
  }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  const_iterator find(K&& key) const {
    return begin() + position(std::string_view(key));
  }

  size_type count(const key_type& key) const { return position(key) < size() ? 1 : 0; }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  size_type count(K&& key) const {
    return position(std::string_view(key)) < size() ? 1 : 0;
  }

  T& at(const key_type& key) { return members_[checked(key)].second; }
  const T& at(const key_type& key) const { return members_[checked(key)].second; }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  T& at(K&& key) {
    return members_[checked(std::string_view(key))].second;
  }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  const T& at(K&& key) const {
    return members_[checked(std::string_view(key))].second;
  }

  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  // Adds `key` with `value` at the end unless `key` is present; either way
  // returns the member of `key`, and whether it was added.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const std::size_t found = position(std::string_view(key));
    if (found < size()) return {begin() + found, false};
    members_.emplace_back(std::forward<K>(key), std::forward<V>(value));
    indexed_append();
    return {std::prev(end()), true};
  }

  std::pair<iterator, bool> insert(value_type&& member) {
    return emplace(member.first, std::move(member.second));
  }
  std::pair<iterator, bool> insert(const value_type& member) {
    return emplace(member.first, member.second);
  }
  template <
      class It,
      std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<It>::iterator_category,
                                             std::input_iterator_tag>,
                       int> = 0>
  void insert(It first, It last) {
    for (; first != last; ++first) emplace((*first).first, (*first).second);
  }

  size_type erase(const key_type& key) { return erase_found(position(key)); }
  template <class K, std::enable_if_t<std::is_convertible_v<K, std::string_view>, int> = 0>
  size_type erase(K&& key) {
    return erase_found(position(std::string_view(key)));
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto offset = std::distance(members_.begin(), first);
    const auto removed = std::distance(first, last);
    // Keys are const, so later members are rebuilt in place rather than
    // assigned over the removed ones.
    for (auto it = first; std::next(it, removed) != members_.end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    members_.resize(members_.size() - static_cast<size_type>(removed));
    reindex();
    return members_.begin() + offset;
  }

  // The most slots a lookup of a present key reads in the table of positions
  // (0 while the members are searched one by one); for tests and benches.
  std::size_t longest_probe() const noexcept { return index_.empty() ? 0 : index_.longest_probe(); }

  friend bool operator==(const IndexedMap& a, const IndexedMap& b) {
    return a.members_ == b.members_;
  }
  friend auto operator<=>(const IndexedMap& a, const IndexedMap& b) {
    return a.members_ <=> b.members_;
  }
  friend bool operator<(const IndexedMap& a, const IndexedMap& b) {
    return a.members_ < b.members_;
  }

 private:
  std::size_t position(std::string_view key) const {
    if (!index_.empty()) return index_.find(members_, key);
    for (std::size_t p = 0; p < members_.size(); ++p) {
      if (std::string_view(members_[p].first) == key) return p;
    }
    return members_.size();
  }

  std::size_t checked(std::string_view key) const {
    const std::size_t found = position(key);
    if (found == size()) throw std::out_of_range("key not found");
    return found;
  }

  size_type erase_found(std::size_t found) {
    if (found == size()) return 0;
    erase(begin() + static_cast<difference_type>(found));
    return 1;
  }

  void indexed_append() {
    if (!index_.empty()) {
      index_.add(members_, members_.size() - 1);
    } else if (members_.size() > kIndexFrom) {
      index_.rebuild(members_);
    }
  }

  void reindex() {
    if (members_.size() > kIndexFrom) {
      index_.rebuild(members_);
    } else {
      index_.clear();
    }
  }

  Members members_;
  PositionIndex index_;
};

}  // namespace kestrova::json::detail
