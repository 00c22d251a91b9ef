#include "heckel/heckel.h"

namespace zelto::heckel {

std::ostream& operator<<(std::ostream& os, const DiffStep& step) {
  switch (step.kind) {
    case DiffStep::Kind::Insert: return os << "Insert(" << step.new_pos << ")";
    case DiffStep::Kind::Delete: return os << "Delete(" << step.old_pos << ")";
    case DiffStep::Kind::Move: return os << "Move(" << step.old_pos << ", " << step.new_pos << ")";
    case DiffStep::Kind::Update: return os << "Update(" << step.new_pos << ")";
  }
  return os << "DiffStep(?)";
}

namespace detail {

std::vector<DiffStep> steps_from_pairs(std::span<const std::uint64_t> old_partner,
                                       std::span<const std::uint64_t> new_partner,
                                       std::span<const std::uint64_t> old_hashes,
                                       std::span<const std::uint64_t> new_hashes) {
  std::vector<DiffStep> steps;
  std::vector<std::uint64_t> deletes_before(old_partner.size());
  std::uint64_t deleted = 0;
  for (std::size_t j = 0; j < old_partner.size(); ++j) {
    deletes_before[j] = deleted;
    if (old_partner[j] == kNone) {
      steps.push_back(DiffStep::remove(j));
      ++deleted;
    }
  }
  // A paired element is where the changes before it predict when its old position, less the
  // deletions before it, plus the insertions before its new position, is its new position.
  std::uint64_t inserted = 0;
  for (std::size_t i = 0; i < new_partner.size(); ++i) {
    const std::uint64_t p = new_partner[i];
    if (p == kNone) {
      steps.push_back(DiffStep::insert(i));
      ++inserted;
      continue;
    }
    if (old_hashes[p] != new_hashes[i]) steps.push_back(DiffStep::update(i));
    if (i != p - deletes_before[p] + inserted) steps.push_back(DiffStep::move(p, i));
  }
  return steps;
}

}  // namespace detail
}  // namespace zelto::heckel
