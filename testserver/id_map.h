// Maps keyed by node ids (and other short keys looked up by value only). A
// lookup by a string_view builds no string; ordered maps of 100,000 ids made
// every request of a large account slower the more nodes it had.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sarvo::testserver {

struct IdHash {
  using is_transparent = void;
  // Not noexcept on purpose: the standard library then keeps each key's hash
  // beside it, so that growing the table and walking a bucket do not hash or
  // compare the keys again.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class Value>
using IdMap = std::unordered_map<std::string, Value, IdHash, std::equal_to<>>;

}  // namespace sarvo::testserver
