#pragma once
// A map that iterates in the order keys were first added; replacing a value keeps its place.
// Entries live in one vector so iteration is a linear walk (animators are stepped 60 times a
// second); erasing leaves a hole that is compacted once holes outnumber live entries.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace neskws {

// Hash for pair keys such as (cache type, slot).
struct PairHash {
  template <typename A, typename B>
  std::size_t operator()(const std::pair<A, B>& p) const {
    return std::hash<A>{}(p.first) * 1000003u ^ std::hash<B>{}(p.second);
  }
};

template <typename K, typename V, typename Hash = std::hash<K>>
class OrderedMap {
 public:
  struct Entry {
    K first;
    V second;
  };

  V& operator[](const K& key) {
    if (auto it = index_.find(key); it != index_.end()) return slots_[it->second]->second;
    index_.emplace(key, slots_.size());
    slots_.emplace_back(Entry{key, V{}});
    return slots_.back()->second;
  }

  V& insert_or_assign(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      slots_[it->second]->second = std::move(value);
      return slots_[it->second]->second;
    }
    index_.emplace(key, slots_.size());
    slots_.emplace_back(Entry{key, std::move(value)});
    return slots_.back()->second;
  }

  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second]->second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &slots_[it->second]->second;
  }
  V& at(const K& key) {
    if (V* v = find(key)) return *v;
    throw std::out_of_range("OrderedMap::at: missing key");
  }
  const V& at(const K& key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("OrderedMap::at: missing key");
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    slots_[it->second].reset();
    index_.erase(it);
    ++holes_;
    if (holes_ > 16 && holes_ > index_.size()) compact();
    return true;
  }

  template <typename Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t n = 0;
    for (auto& slot : slots_) {
      if (slot && pred(*slot)) {
        index_.erase(slot->first);
        slot.reset();
        ++holes_;
        ++n;
      }
    }
    if (holes_ > 16 && holes_ > index_.size()) compact();
    return n;
  }

  void clear() {
    slots_.clear();
    index_.clear();
    holes_ = 0;
  }

  // Visits live entries in insertion order; the callback may change values but not erase.
  template <typename F>
  void for_each(F&& f) {
    for (auto& slot : slots_)
      if (slot) f(slot->first, slot->second);
  }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& slot : slots_)
      if (slot) f(slot->first, slot->second);
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(index_.size());
    for (const auto& slot : slots_)
      if (slot) out.push_back(slot->first);
    return out;
  }

 private:
  void compact() {
    std::vector<std::optional<Entry>> live;
    live.reserve(index_.size());
    for (auto& slot : slots_)
      if (slot) live.push_back(std::move(slot));
    slots_ = std::move(live);
    for (std::size_t i = 0; i < slots_.size(); ++i) index_[slots_[i]->first] = i;
    holes_ = 0;
  }

  std::vector<std::optional<Entry>> slots_;
  std::unordered_map<K, std::size_t, Hash> index_;
  std::size_t holes_ = 0;
};

}  // namespace neskws
