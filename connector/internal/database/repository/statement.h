// How a repository operation runs its one statement: build it, run it on the executor, read
// the row(s), and say which step failed. Every message is made only when its step fails, so an
// operation that succeeds formats nothing.
//
//   return QueryOne(ctx, ex, sqlb::Select("*")...Build(),
//                   Steps{"failed to build tenant get query",
//                         Format("failed to get tenant by uuid {}", uuid),
//                         database::kTenantNotFound},
//                   database::ScanTenant);
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/executor.h"
#include "connector/internal/database/sqlb/builder.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace repository {

namespace detail {

// The form in which a message argument is formatted.
inline std::string Show(const uuidx::UUID& u) { return u.String(); }
template <class E>
requires requires(const E& e) {
  { e.str() } -> std::convertible_to<const std::string&>;
}
const std::string& Show(const E& e) { return e.str(); }
template <class T>
const T& Show(const T& v) {
  return v;
}
template <class T>
using Shown = decltype(Show(std::declval<const T&>()));

// The record type that a scan function reads.
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<core::Result<T>> {
  using type = T;
};
template <class Scan>
using Scanned = typename ResultValue<std::invoke_result_t<const Scan&, const database::Row&>>::type;

}  // namespace detail

// A message: a fixed text, or anything called to make the text (see Format).
template <class M>
concept Message = std::convertible_to<const M&, std::string_view> ||
    std::convertible_to<std::invoke_result_t<const M&>, std::string>;

template <Message M>
std::string MessageText(const M& m) {
  if constexpr (std::convertible_to<const M&, std::string_view>) {
    return std::string(std::string_view(m));
  } else {
    return m();
  }
}

// A message formatted only when it is needed; the arguments are kept by value (UUIDs print in
// canonical form, the schema's enums as their value).
template <class... A>
auto Format(fmt::format_string<detail::Shown<A>...> f, A... args) {
  return [f, args...]() -> std::string { return fmt::format(f, detail::Show(args)...); };
}

// The messages of one operation: `build` wraps a failure of the statement builder, `run` a
// failure of the statement or of reading its row(s). `not_found`, when set, is returned as it
// stands when a single-row read finds no row or a write changes none.
template <Message B, Message R>
struct Steps {
  B build;
  R run;
  core::Error not_found = {};
};
template <class B, class R>
Steps(B, R) -> Steps<B, R>;
template <class B, class R>
Steps(B, R, core::Error) -> Steps<B, R>;

// Runs a query for its first row and reads it with `scan` (a function of database::Row that
// returns core::Result<T>).
template <class B, class R, class Scan>
auto QueryOne(const core::Context& ctx, database::Executor& ex, const core::Result<sqlb::Query>& q,
              const Steps<B, R>& steps, const Scan& scan)
    -> std::invoke_result_t<const Scan&, const database::Row&> {
  if (!q.ok()) return core::Wrap(q.error(), MessageText(steps.build));
  auto row = ex.QueryRow(ctx, q->sql, q->args);
  if (!row.ok()) {
    if (steps.not_found && core::Is(row.error(), database::kNoRows)) return steps.not_found;
    return core::Wrap(row.error(), MessageText(steps.run));
  }
  auto value = scan(*row);
  if (!value.ok()) return core::Wrap(value.error(), MessageText(steps.run));
  return value;
}

// Runs a statement for its effect; the number of rows it changed (none changed is
// `steps.not_found` when that is set).
template <class B, class R>
core::Result<int64_t> Exec(const core::Context& ctx, database::Executor& ex,
                           const core::Result<sqlb::Query>& q, const Steps<B, R>& steps) {
  if (!q.ok()) return core::Wrap(q.error(), MessageText(steps.build));
  auto n = ex.Exec(ctx, q->sql, q->args);
  if (!n.ok()) return core::Wrap(n.error(), MessageText(steps.run));
  if (*n == 0 && steps.not_found) return steps.not_found;
  return n;
}

// Runs a query, tells `sized` the number of its rows, and hands each row, read with `scan`, to
// `fn` (a function of the record that returns false to stop). A row that cannot be read ends
// the walk with `scan_msg`.
template <class B, class R, Message S, class Scan, class Sized, class Fn>
core::Error ForEachRow(const core::Context& ctx, database::Executor& ex,
                       const core::Result<sqlb::Query>& q, const Steps<B, R>& steps,
                       const S& scan_msg, const Scan& scan, Sized&& sized, Fn&& fn) {
  if (!q.ok()) return core::Wrap(q.error(), MessageText(steps.build));
  auto rows = ex.Query(ctx, q->sql, q->args);
  if (!rows.ok()) return core::Wrap(rows.error(), MessageText(steps.run));
  sized(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto value = scan((*rows)[i]);
    if (!value.ok()) return core::Wrap(value.error(), MessageText(scan_msg));
    if (!fn(std::move(*value))) break;
  }
  return {};
}

// The same without `sized`.
template <class B, class R, Message S, class Scan, class Fn>
core::Error ForEachRow(const core::Context& ctx, database::Executor& ex,
                       const core::Result<sqlb::Query>& q, const Steps<B, R>& steps,
                       const S& scan_msg, const Scan& scan, Fn&& fn) {
  return ForEachRow(
      ctx, ex, q, steps, scan_msg, scan, [](int) {}, std::forward<Fn>(fn));
}

// Every row of a query, read with `scan`, in the statement's order.
template <class B, class R, Message S, class Scan>
auto QueryAll(const core::Context& ctx, database::Executor& ex, const core::Result<sqlb::Query>& q,
              const Steps<B, R>& steps, const S& scan_msg, const Scan& scan)
    -> core::Result<std::vector<detail::Scanned<Scan>>> {
  std::vector<detail::Scanned<Scan>> out;
  core::Error err = ForEachRow(
      ctx, ex, q, steps, scan_msg, scan, [&](int n) { out.reserve(static_cast<size_t>(n)); },
      [&](auto&& value) {
        out.push_back(std::move(value));
        return true;
      });
  if (err) return err;
  return out;
}

}  // namespace repository
