#pragma once
// Initial indices of a session's update-file streams. A reset starts both streams afresh at an
// index neither peer used before, so the index is drawn at random: a stale chunk or Ack of the
// old stream then names an index the new stream does not expect and is refused.
#include <array>
#include <cstdint>

namespace zelto::sync_docs::index_generator {

class IndexGenerator {
 public:
  virtual ~IndexGenerator() = default;
  virtual std::uint64_t new_initial_index() = 0;
};

// xoshiro256++ seeded once from the process's secure random source. The output need not be
// secret, only unlikely to repeat across sessions and resets.
class RngIndexGenerator final : public IndexGenerator {
 public:
  RngIndexGenerator();
  // A fixed state for tests; an all-zero state is replaced by a non-zero one (the generator
  // would otherwise give only zeros).
  explicit RngIndexGenerator(std::array<std::uint64_t, 4> state);

  std::uint64_t new_initial_index() override;

 private:
  std::array<std::uint64_t, 4> s_{};
};

}  // namespace zelto::sync_docs::index_generator
