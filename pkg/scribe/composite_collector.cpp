/*
 * Composite collecting and describing concatenate each member's results in list order, with no
 * merging or clash checks. String joins each member's CollectorName, so a Named wrapper shows the
 * name it was given. NamedCollector wraps a collector in Named, which forwards Collect and
 * Describe unchanged and only supplies a name.
 */
#include "pkg/scribe/composite_collector.h"

#include "pkg/strx/strx.h"

namespace scribe {

std::vector<prometheus::MetricFamily> CompositeCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  for (const auto& m : members_) {
    auto fams = m->Collect();
    // Families are moved out of each member's temporary result, which is discarded after each pass
    // of the loop.
    out.insert(out.end(), std::make_move_iterator(fams.begin()),
               std::make_move_iterator(fams.end()));
  }
  return out;
}

std::vector<Desc> CompositeCollector::Describe() const {
  std::vector<Desc> out;
  for (const auto& m : members_) {
    auto d = m->Describe();
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::string CompositeCollector::String() const {
  std::vector<std::string> names;
  names.reserve(members_.size());
  // CollectorName is used rather than String, so members that are not Stringers still get a name
  // (their type's).
  for (const auto& m : members_) names.push_back(CollectorName(*m));
  return strx::List(names);
}

namespace {

class Named final : public Collector, public Stringer {
 public:
  Named(std::string name, std::shared_ptr<Collector> c)
      : name_(std::move(name)), c_(std::move(c)) {}
  std::vector<prometheus::MetricFamily> Collect() const override { return c_->Collect(); }
  std::vector<Desc> Describe() const override { return c_->Describe(); }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Collector> c_;
};

}  // namespace

std::shared_ptr<Collector> NamedCollector(std::string name, std::shared_ptr<Collector> c) {
  return std::make_shared<Named>(std::move(name), std::move(c));
}

}  // namespace scribe
