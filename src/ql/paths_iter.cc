/*
 * Walks the tree with an explicit stack instead of recursion, so that the walk can pause after
 * every event. next_step turns a node and its step count into one small instruction, and
 * next_internal carries out instructions until one yields an event. started_ tells whether a Begin
 * still awaits its End, and cut_ drops the rest of a path.
 */
#include "ql/paths_iter.h"

namespace zelto::ql::paths_iter {
namespace {

enum class StepKind : std::uint8_t { Start, Descend, End, FieldName, IndexStep, LiteralStep, ProjectionMark, Done };
struct Step {
  StepKind kind;
  const Ast* node = nullptr;
};

Step next_step(AstIter& it) {
  const Ast& n = *it.node;
  const std::size_t s = it.step++;
  switch (n.kind) {
    case AstKind::Comparison:
    case AstKind::And:
    case AstKind::Or: {
      static constexpr StepKind kSeq[] = {StepKind::Start, StepKind::Descend, StepKind::End,
                                          StepKind::Start, StepKind::Descend, StepKind::End};
      if (s >= 6) return {StepKind::Done};
      return {kSeq[s], s == 1 ? n.lhs.get() : s == 4 ? n.rhs.get() : nullptr};
    }
    case AstKind::Function: {
      // Each argument takes three steps, so with two arguments step 4 descends into args[1] (4 / 3
      // = 1, 4 % 3 = 1).
      if (s >= 3 * n.args.size()) return {StepKind::Done};
      switch (s % 3) {
        case 0: return {StepKind::Start};
        case 1: return {StepKind::Descend, n.args[s / 3].get()};
        default: return {StepKind::End};
      }
    }
    case AstKind::Subexpr:
      if (s == 0) return {StepKind::Descend, n.lhs.get()};
      if (s == 1) return {StepKind::Descend, n.rhs.get()};
      return {StepKind::Done};
    case AstKind::Flatten:
    case AstKind::Not:
      if (s == 0) return {StepKind::Descend, n.lhs.get()};
      return {StepKind::Done};
    // Only the left side is walked; what is applied to each element adds no events.
    case AstKind::Projection:
      if (s == 0) return {StepKind::Descend, n.lhs.get()};
      if (s == 1) return {StepKind::ProjectionMark};
      return {StepKind::Done};
    case AstKind::Field:
      return {s == 0 ? StepKind::FieldName : StepKind::Done};
    case AstKind::Index:
      return {s == 0 ? StepKind::IndexStep : StepKind::Done};
    case AstKind::Literal:
      return {s == 0 ? StepKind::LiteralStep : StepKind::Done};
    default:
      return {StepKind::Done};
  }
}

}  // namespace

PathEvent PathsIter::next_internal() {
  while (!stack_.empty()) {
    // After an End, the next call opens a new path while any node is on the stack. This is where
    // the empty pair after a comparison's two operands comes from.
    if (!started_) {
      started_ = true;
      return Begin{};
    }
    AstIter& top = stack_.back();
    const Step step = next_step(top);
    switch (step.kind) {
      case StepKind::Start: continue;
      case StepKind::Descend:
        // push_back may move the stack's storage and leave `top` dangling, so the loop must fetch
        // it again before any further use.
        if (step.node) stack_.push_back(AstIter{step.node, 0});
        continue;
      case StepKind::FieldName:
        if (!cut_) return Field{top.node->name};
        continue;
      case StepKind::IndexStep:
        if (!cut_) return Index{top.node->index};
        continue;
      case StepKind::LiteralStep: cut_ = true; continue;
      case StepKind::ProjectionMark:
        if (!cut_) {
          cut_ = true;
          return Projection{};
        }
        continue;
      case StepKind::End:
        started_ = false;
        cut_ = false;
        return End{};
      case StepKind::Done: stack_.pop_back(); continue;
    }
  }
  // The walk ended inside a path, so its End is still owed before Finished.
  if (started_) {
    started_ = false;
    return End{};
  }
  return Finished{};
}

}  // namespace zelto::ql::paths_iter
