/*
 * Holds what one request's expressions share: identity texts, named arguments, compiled patterns
 * and IN-list sets. A context is built either from finished texts or from an identity, and the
 * accessors choose by whether the identity is present. Evaluators first ask a cache and, on a
 * miss, build the entry themselves and add it. Results leave the locks as shared pointers or plain
 * values, so no caller depends on a lock after the call.
 */
#include "zql_shared/eval_context.h"

#include <mutex>
#include <random>

#include "types/ids/uuid.h"
#include "zql_shared/scalar_expr/functions/dates/date_time.h"

namespace zelto::zql_shared {

namespace {

std::uint64_t random_seed() {
  std::random_device rd;
  // One 32-bit draw fills the upper half and the other the lower half.
  return (std::uint64_t{rd()} << 32) ^ rd();
}

}  // namespace

std::size_t EvalContext::KeyHash::operator()(std::uint64_t key) const noexcept {
  // The multiplication carries differences upwards; the shift below folds the high bits back into
  // the low ones, which matter when a table picks buckets from them.
  std::uint64_t x = (key ^ seed) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(x ^ (x >> 29));
}

EvalContext::EvalContext(std::string request_id, std::string app_id, std::string start_time,
                         std::shared_ptr<const types::ValueObject> arguments)
    : request_id_(std::move(request_id)),
      app_id_(std::move(app_id)),
      start_time_(std::move(start_time)),
      arguments_(std::move(arguments)) {}

EvalContext::EvalContext(Identity identity, std::shared_ptr<const types::ValueObject> arguments)
    : identity_(std::move(identity)), arguments_(std::move(arguments)) {}

std::string EvalContext::request_id() const {
  return identity_ ? types::uuid_text(identity_->request_uuid) : request_id_;
}

std::string EvalContext::app_id() const {
  if (!identity_) return app_id_;
  // A missing app id reads as empty text.
  return identity_->app_id ? *identity_->app_id : std::string();
}

std::string EvalContext::start_time() const {
  // Rendered anew on each call; the text is not kept.
  return identity_ ? functions::date::local_rfc3339_millis(identity_->start_millis) : start_time_;
}

const types::Value* bound_argument(const EvalContext* context, std::string_view name) noexcept {
  return context != nullptr ? context->argument(name) : nullptr;
}

const types::Value* EvalContext::argument(std::string_view name) const noexcept {
  if (!arguments_) return nullptr;
  auto it = arguments_->find(name);
  // The pointer leads into the shared arguments, which this context keeps alive; it must not
  // outlive them.
  return it == arguments_->end() ? nullptr : &it->second;
}

EvalContext::CompiledRegex EvalContext::get_regex(std::string_view pattern,
                                                  std::optional<std::string_view> flags) const {
  std::shared_lock lk(regex_mu_);
  for (const auto& e : regexes_) {
    // Presence is compared before contents, so absent flags never match empty ones and neither
    // optional is dereferenced while empty.
    if (e.pattern == pattern && e.flags.has_value() == flags.has_value() && (!flags || *e.flags == *flags)) {
      return e.compiled;
    }
  }
  return nullptr;
}

void EvalContext::add_regex(std::string_view pattern, std::optional<std::string_view> flags, CompiledRegex compiled) const {
  std::unique_lock lk(regex_mu_);
  // Tested under the exclusive lock, so threads adding at once cannot push the cache past its
  // limit.
  if (regexes_.size() >= kPatternCacheCapacity) return;
  regexes_.push_back(RegexEntry{std::string(pattern),
                                flags ? std::optional<std::string>(std::string(*flags)) : std::nullopt,
                                std::move(compiled)});
}

EvalContext::CompiledRegex EvalContext::get_similar_regex(std::string_view pattern, std::optional<char32_t> escape,
                                                          bool case_insensitive) const {
  std::shared_lock lk(similar_mu_);
  for (const auto& e : similars_) {
    if (e.pattern == pattern && e.escape == escape && e.case_insensitive == case_insensitive) return e.compiled;
  }
  return nullptr;
}

void EvalContext::add_similar_regex(std::string_view pattern, std::optional<char32_t> escape, bool case_insensitive,
                                    CompiledRegex compiled) const {
  std::unique_lock lk(similar_mu_);
  // The limit applies to this cache alone: ten entries here besides ten in the other.
  if (similars_.size() >= kPatternCacheCapacity) return;
  similars_.push_back(SimilarEntry{std::string(pattern), escape, case_insensitive, std::move(compiled)});
}

void EvalContext::add_in_list(std::uint64_t key, std::span<const types::Value> values) const {
  // Built before taking the lock: copying a long list is the expensive part.
  InSet set(0, InHash{random_seed()});
  set.reserve(values.size());
  for (const auto& v : values) set.emplace(v);
  std::unique_lock lk(in_mu_);
  // Creation happens under the exclusive lock, so two first insertions cannot each make a map.
  if (!in_lists_) in_lists_ = std::make_unique<InLists>(0, KeyHash{random_seed()});
  in_lists_->insert_or_assign(key, std::move(set));
}

std::optional<bool> EvalContext::match_in_list(std::uint64_t key, const types::Value& value) const {
  std::shared_lock lk(in_mu_);
  if (!in_lists_) return std::nullopt;
  auto it = in_lists_->find(key);
  if (it == in_lists_->end()) return std::nullopt;
  // False here means a stored list lacks the value; an empty stored list gives false too, unlike
  // an unknown key, which gives nothing.
  return it->second.contains(value);
}

}  // namespace zelto::zql_shared
