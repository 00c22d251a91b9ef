// Holds the on-disk lines its thread writes while it lives and hands them to their output at once
// when it goes, in the order they were made, each line exactly as it would have been written
// alone. For a short stretch of plain calls that writes several lines, such as a commit: the
// lines then cost one hand-over to the log writer instead of one each.
//
// Only DEBUG and TRACE lines are held. A line of another level hands over what is held before it
// is written itself, so that a warning, an error or a panic's report (and the flush after it)
// never waits behind the held lines. Batches nest; the outermost hands the lines over.
#pragma once

namespace zelto::logging {


class LineBatch {
 public:
  LineBatch() noexcept;
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

 private:
  // The thread's line buffer, reached once; none when the thread's buffer was gone already.
  void* buffer_;
};

}  // namespace zelto::logging
