/*
 * Implements the HTTP metric families. New builds one shared State: a private prometheus registry
 * holding a counter, a gauge and a histogram family, all tagged with the constant labels. Every
 * Metrics from that State, including WithGroup copies, writes into it. Begin resolves the labels
 * and returns a Tracker that raises the in-flight gauge. Finish, or else the destructor counting a
 * panic, lowers the gauge, increments the counter for the status label and, when asked, observes
 * the duration. Series pointers are cached per label set under one mutex, so each family's own
 * label look-up runs only the first time a label set appears.
 */
#include "pkg/http/httpmetrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "pkg/strx/strx.h"

namespace httpmetrics {

struct Metrics::State {
  prometheus::Registry registry;  // private: holds the three families only
  std::map<std::string, std::string> const_labels;
  std::string total_name, in_flight_name, duration_name;
  std::vector<double> buckets;
  // Family pointers into registry, set once by New and used by every series creation after that.
  prometheus::Family<prometheus::Counter>* total = nullptr;
  prometheus::Family<prometheus::Gauge>* in_flight = nullptr;
  prometheus::Family<prometheus::Histogram>* duration = nullptr;

  // The series met so far, by their labels: a family's own look-up builds and hashes a label
  // map on every call, which would cost more than the rest of a request's accounting.
  struct Ended {
    prometheus::Counter* total = nullptr;
    prometheus::Histogram* duration = nullptr;  // made when first observed
  };
  struct Series {
    prometheus::Gauge* in_flight = nullptr;
    // Keyed by the status label, for example "404", "0" or "(panic)".
    std::unordered_map<std::string, Ended> by_status;
  };
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Series>> series;

  Series& SeriesOf(const std::vector<std::string>& labels);
  Ended EndedOf(const std::vector<std::string>& labels, const std::string& status, bool observe);
};

namespace {

// Joins the non-empty parts with '_': ("", "http", "requests_total") gives http_requests_total,
// and a namespace "ns" gives ns_http_requests_total.
std::string JoinName(const std::string& ns, const std::string& sub, const std::string& name) {
  std::string out;
  for (const std::string* p : {&ns, &sub, &name}) {
    if (p->empty()) continue;
    if (!out.empty()) out += '_';
    out += *p;
  }
  return out;
}

// Expects exactly four values, in the order group, slot, method, endpoint. The order follows Begin
// and the Tracker's labels_.
prometheus::Labels Labels4(const std::vector<std::string>& v) {
  return {{"group", v[0]}, {"slot", v[1]}, {"method", v[2]}, {"endpoint", v[3]}};
}

// Each value with its length in front, so that no two label sets share a key.
std::string SeriesKey(const std::vector<std::string>& labels) {
  // The length prefix keeps keys apart: {"a:b","c"} gives "3:a:b1:c" while {"a","b:c"} gives
  // "1:a3:b:c".
  std::string key;
  for (const auto& v : labels) {
    key += std::to_string(v.size());
    key += ':';
    key += v;
  }
  return key;
}

}  // namespace

Metrics::State::Series& Metrics::State::SeriesOf(const std::vector<std::string>& labels) {
  std::string key = SeriesKey(labels);
  std::lock_guard lock(mu);
  auto& s = series[key];
  if (!s) {
    s = std::make_unique<Series>();
    // The gauge is created only for a new key. Later calls with the same labels reuse the cached
    // pointer.
    s->in_flight = &in_flight->Add(Labels4(labels));
  }
  return *s;
}

Metrics::State::Ended Metrics::State::EndedOf(const std::vector<std::string>& labels,
                                              const std::string& status, bool observe) {
  // SeriesOf locks and unlocks mu itself before this function takes the lock. std::mutex is not
  // recursive, so the two locks must not overlap.
  Series& s = SeriesOf(labels);
  std::lock_guard lock(mu);
  Ended& e = s.by_status[status];
  // A status first seen without observation gets only its counter. Its histogram is added by the
  // first later request that observes.
  if (!e.total || (observe && !e.duration)) {
    prometheus::Labels l = Labels4(labels);
    l["status"] = status;
    if (!e.total) e.total = &total->Add(l);
    if (observe && !e.duration) e.duration = &duration->Add(l, buckets);
  }
  // Returned by value, so the caller uses the pointers after the lock is released.
  return e;
}

RequestAttributes RequestAttributes::WithDefaults() const {
  RequestAttributes a = *this;
  if (a.slot.empty()) a.slot = "*";
  if (a.endpoint.empty()) a.endpoint = "*";
  return a;
}

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> kBuckets = {0.001, 0.01, 0.05, 0.2, 0.5, 1, 2, 5, 10, 30};
  return kBuckets;
}

std::string StatusLabel(Outcome outcome, int status) {
  switch (outcome) {
    case Outcome::kPanic:
      return "(panic)";
    case Outcome::kError:
      return "(error)";
    // kStatus falls through to the decimal code, so status 0 becomes the label "0".
    case Outcome::kStatus:
      break;
  }
  return std::to_string(status);
}

std::shared_ptr<Metrics> New(const std::string& ns, const std::string& module,
                             const std::string& side, Options options) {
  auto st = std::make_shared<Metrics::State>();
  st->const_labels = options.const_labels;
  // Written after copying the options, so a caller's own "module" or "side" constant label is
  // overwritten.
  st->const_labels["module"] = module;
  st->const_labels["side"] = side;
  // A caller's non-empty bucket list replaces the defaults entirely.
  st->buckets = options.buckets.empty() ? DefaultBuckets() : options.buckets;
  st->total_name = JoinName(ns, "http", "requests_total");
  st->in_flight_name = JoinName(ns, "http", "requests_in_flight");
  st->duration_name = JoinName(ns, "http", "request_duration_seconds");
  prometheus::Labels cl(st->const_labels.begin(), st->const_labels.end());
  st->total = &prometheus::BuildCounter()
                   .Name(st->total_name)
                   .Help("Total number of HTTP requests.")
                   .Labels(cl)
                   .Register(st->registry);
  st->in_flight = &prometheus::BuildGauge()
                       .Name(st->in_flight_name)
                       .Help("Number of HTTP requests currently being served.")
                       .Labels(cl)
                       .Register(st->registry);
  st->duration = &prometheus::BuildHistogram()
                      .Name(st->duration_name)
                      .Help("HTTP request duration distribution.")
                      .Labels(cl)
                      .Register(st->registry);
  // The root Metrics has no group. Begin then falls back to "*" unless the request names its own.
  return std::make_shared<Metrics>(std::move(st), "");
}

Metrics::Metrics(std::shared_ptr<State> state, std::string group)
    : state_(std::move(state)), group_(std::move(group)) {}

std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  // The private registry yields counters, then gauges, then histograms: the table order.
  return state_->registry.Collect();
}

std::vector<scribe::Desc> Metrics::Describe() const {
  return {{state_->total_name, state_->const_labels},
          {state_->in_flight_name, state_->const_labels},
          {state_->duration_name, state_->const_labels}};
}

std::string Metrics::String() const {
  std::string out = "http{";
  bool first = true;
  for (const auto& [k, v] : state_->const_labels) {  // std::map: sorted by key
    if (!first) out += ',';
    first = false;
    out += k + "=" + strx::Quote(v);
  }
  return out + "}";
}

std::shared_ptr<Metrics> Metrics::WithGroup(std::string group) const {
  return std::make_shared<Metrics>(state_, std::move(group));
}

Metrics::Tracker Metrics::Begin(const RequestAttributes& attrs, const std::string& method,
                                bool observe_duration) const {
  RequestAttributes a = attrs.WithDefaults();
  // Slot and endpoint were already defaulted to "*" above. Only the group consults this Metrics.
  if (a.group.empty()) a.group = group_.empty() ? "*" : group_;
  return Tracker(state_, {a.group, a.slot, method, a.endpoint},
                 observe_duration && !a.exclude_from_duration_histogram);
}

Metrics::Tracker::Tracker(std::shared_ptr<State> state, std::vector<std::string> labels,
                          bool observe)
    : state_(std::move(state)),
      labels_(std::move(labels)),
      observe_(observe),
      start_(std::chrono::steady_clock::now()) {
  // The gauge is raised at construction, so a Tracker that is never finished still has its
  // increment undone by the destructor.
  state_->SeriesOf(labels_).in_flight->Increment();
}

Metrics::Tracker::Tracker(Tracker&& o) noexcept
    : state_(std::move(o.state_)),
      labels_(std::move(o.labels_)),
      observe_(o.observe_),
      done_(o.done_),
      start_(o.start_) {
  // Marks the moved-from tracker done, so its destructor neither lowers the gauge nor counts a
  // panic a second time.
  o.done_ = true;
}

Metrics::Tracker::~Tracker() {
  // An unfinished tracker at destruction, for example when the measured call threw, is counted as
  // "(panic)".
  if (!done_) Finish(Outcome::kPanic, 0);
}

void Metrics::Tracker::Finish(Outcome outcome, int status) {
  // Repeat calls do nothing, so each request lowers the gauge and raises its counter exactly once.
  if (done_) return;
  done_ = true;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  state_->SeriesOf(labels_).in_flight->Decrement();
  State::Ended e = state_->EndedOf(labels_, StatusLabel(outcome, status), observe_);
  e.total->Increment();
  // Dereferenced only when observe_ is set, which is the one case where EndedOf creates the
  // histogram.
  if (observe_) e.duration->Observe(secs);
}

}  // namespace httpmetrics
