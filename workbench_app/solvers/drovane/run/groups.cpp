/*
 * Groups bodies by comparing each key with the distinct keys found so far; `seen` and `members`
 * grow together, so g names the same group in both.
 */
#include "drovane/run/groups.hpp"

namespace drovane::run {

std::vector<std::vector<int>> group_members(const std::vector<GroupKey>& keys) {
  std::vector<GroupKey> seen;
  std::vector<std::vector<int>> members;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t g = 0;
    while (g < seen.size() && !(seen[g] == keys[i])) ++g;
    if (g == seen.size()) {
      seen.push_back(keys[i]);
      members.emplace_back();
    }
    members[g].push_back(static_cast<int>(i));
  }
  return members;
}

}  // namespace drovane::run
