/*
 * Builds the task manager's HTTP links on an endpoint builder: the root gives the version links,
 * and the version-2 link resolves the tasks, heartbeats and activities URLs once into a shared
 * Places record. The consumers link long-polls for tasks, decodes the answer item by item and
 * gives each task whose id is known a task link and an activity collection filtered to that task.
 * Task links complete, start, report progress and heartbeat, turning HTTP 409 into the
 * task-conflict sentinel; activity links do the same for one activity. Each link holds its
 * endpoint by value and derives a new one per request, so no call changes the link it is made on.
 */
#include "pkg/clients/taskmanager/tmc/client.h"

#include <nlohmann/json.hpp>

#include "pkg/clients/endpoint/response_json.h"
#include "pkg/clients/taskmanager/tmapi/poll_answer.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/send_once.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"
#include "pkg/model/errorm/interface.h"

namespace tmc {
namespace {

using endpoint::Endpoint;
using endpoint::ResponseHandler;
using ojson = nlohmann::ordered_json;

// A handler that turns a status into the given sentinel with a stack added, so callers can still
// match it through wrapping.
ResponseHandler Fail(const core::Error& sentinel) {
  return [sentinel](httpc::Response&) { return errorx::WithStack(sentinel); };
}

// A handler that takes the status as success and reads no body.
ResponseHandler Accept() {
  return [](httpc::Response&) { return core::Error(); };
}

// An endpoint of `from` (keeping its client, wraps and middlewares) whose metrics name is
// `from`'s name joined with `name` and whose URL is `url`: the links that sit beside their
// parent rather than under it.
Endpoint Beside(const Endpoint& from, const std::string& name, const urlx::URL& url) {
  return from.WithJoinedNamedPath(name, {name}).WithURL(url);
}

// For example, a base ending in "v2" and the segment "tasks" give that base with "tasks" appended.
urlx::URL Under(const urlx::URL& base, const std::string& segment) {
  auto u = urlx::JoinSegments(base, {segment});
  // The segments here are fixed words, never refused.
  return u.ok() ? *u : base;
}

// A body as JSON, its texts made valid UTF-8 on the way (tmapi::Marshal) so that the request
// cannot fail to encode.
template <class T>
ojson ToJSON(const T& record) {
  // With exceptions off, nlohmann returns a discarded value instead of throwing if the text does
  // not parse.
  return ojson::parse(tmapi::Marshal(record), nullptr, /*allow_exceptions=*/false);
}

// The heartbeat's request and answer.
struct HeartbeatArgs {
  tmapi::TaskID task_id;
};

struct HeartbeatAnswer {
  // False by default, so an answer without mustCancel, a non-object answer or a 204 all mean the
  // task goes on.
  bool must_cancel = false;
};

constexpr auto JsonFields(jsonrec::Tag<HeartbeatArgs>) {
  return jsonrec::Fields(jsonrec::Optional("taskId", &HeartbeatArgs::task_id));
}

constexpr auto JsonFields(jsonrec::Tag<HeartbeatAnswer>) {
  return jsonrec::Fields(jsonrec::Optional("mustCancel", &HeartbeatAnswer::must_cancel));
}

class ActivityLinkV2 final : public tmapi::ActivityLink {
 public:
  explicit ActivityLinkV2(Endpoint e) : e_(std::move(e)) {}

  // PUTs the result to the activity's "completed" path; 200 and 204 are success.
  core::Error Complete(const core::Context& ctx, const tmapi::ExecutionResult& r) const override {
    return e_.WithJoinedNamedPath("completed", {"completed"})
        .With("PUT")
        .RequestBodyOrderedJSON(ToJSON(r))
        .Case({200, 204})
        .Then({Accept()})
        .PerformRequest(ctx);
  }

  core::Result<tmapi::Activity> Get(const core::Context& ctx,
                                    const std::string& lod) const override {
    // A copy, so the lod parameter rides only on this request.
    Endpoint e = e_;
    if (!lod.empty()) e = e.WithQueryParameter("lod", {lod});
    tmapi::Activity a;
    // The returned self link is built from e_ without lod, so later calls do not carry it.
    a.self = std::make_shared<ActivityLinkV2>(e_);
    core::Error err =
        e.With("GET").Case({200}).Then({endpoint::ResponseBodyJSON(&a.data)}).PerformRequest(ctx);
    if (err) return err;
    return a;
  }

  // The value travels as a query parameter, and no body is sent.
  core::Error SetProgress(const core::Context& ctx, int64_t value) const override {
    return Progress(value).With("PUT").Case({200, 204}).Then({Accept()}).PerformRequest(ctx);
  }

  core::Error SetProgressWithDetails(const core::Context& ctx, int64_t value,
                                     const tmapi::ProgressDetails& d) const override {
    // The same request as SetProgress, with the details as the body.
    return Progress(value)
        .With("PUT")
        .RequestBodyOrderedJSON(ToJSON(d))
        .Case({200, 204})
        .Then({Accept()})
        .PerformRequest(ctx);
  }

  core::Error Start(const core::Context& ctx) const override {
    return e_.WithJoinedNamedPath("started", {"started"})
        .With("PUT")
        .Case({200, 204})
        .Then({Accept()})
        .PerformRequest(ctx);
  }

 private:
  Endpoint Progress(int64_t value) const {
    return e_.WithJoinedNamedPath("progress", {"progress"})
        .WithQueryParameter("value", {std::to_string(value)});
  }

  Endpoint e_;
};

class ActivityCollectionLinkV2 final : public tmapi::ActivityCollectionLink {
 public:
  explicit ActivityCollectionLinkV2(Endpoint e) : e_(std::move(e)) {}

  core::Result<std::optional<tmapi::Activity>> CreateActivity(const core::Context& ctx,
                                                              const tmapi::ActivityCreateArgs& args,
                                                              bool noreply) const override {
    const core::Context once = httpc::WithSendOnce(ctx);
    // With noreply the query asks for no answer and 204 is accepted too; no body is read, so an
    // empty optional comes back.
    if (noreply) {
      core::Error err = e_.WithQueryParameter("noreply", {"1"})
                            .With("POST")
                            .RequestBodyOrderedJSON(ToJSON(args))
                            .Case({200, 201, 204})
                            .Then({Accept()})
                            .PerformRequest(once);
      if (err) return err;
      return std::optional<tmapi::Activity>();
    }
    tmapi::Activity a;
    core::Error err = e_.With("POST")
                          .RequestBodyOrderedJSON(ToJSON(args))
                          .Case({200, 201})
                          .Then({endpoint::ResponseBodyJSON(&a.data)})
                          .PerformRequest(once);
    if (err) return err;
    // The new activity's link appends its id, with "*" as the metrics name so every activity
    // shares one name instead of one per id.
    a.self =
        std::make_shared<ActivityLinkV2>(e_.WithJoinedNamedPath("*", {a.data.id_string.String()}));
    return std::optional<tmapi::Activity>(std::move(a));
  }

  std::shared_ptr<const tmapi::ActivityCollectionLink> WithTaskIDs(
      const std::vector<tmapi::TaskID>& ids) const override {
    // Each id is added as a repeated taskId parameter; an empty list adds none.
    Endpoint e = e_.WithQuery([&](urlx::Values& v) {
      for (const auto& id : ids) v.Add("taskId", id.String());
    });
    return std::make_shared<ActivityCollectionLinkV2>(std::move(e));
  }

 private:
  Endpoint e_;
};

// Where the links of one task go, all resolved from the API root when the link set is built.
struct Places {
  // The tasks collection, under which each task's path is its id.
  urlx::URL tasks;
  // Where heartbeats are posted, beside the tasks rather than under one task.
  urlx::URL heartbeats;
  // The activities collection that task links filter by task id.
  urlx::URL activities;
};

class TaskLinkV2 final : public tmapi::TaskLink {
 public:
  TaskLinkV2(Endpoint e, std::shared_ptr<const Places> places, tmapi::TaskID id)
      : e_(std::move(e)), places_(std::move(places)), id_(id) {}

  // A 409 becomes kTaskConflict, so callers can tell a conflict from other failures.
  core::Error Complete(const core::Context& ctx, const tmapi::ExecutionResult& r) const override {
    return e_.WithJoinedNamedPath("completed", {"completed"})
        .With("PUT")
        .RequestBodyOrderedJSON(ToJSON(r))
        .Case({200, 204})
        .Then({Accept()})
        .Case({409})
        .Then({Fail(tmapi::kTaskConflict)})
        .PerformRequest(ctx);
  }

  // A 404 is read further: up to 64 KiB of the body is parsed as a domain error.
  core::Result<tmapi::Task> Get(const core::Context& ctx, const std::string& lod) const override {
    Endpoint e = e_;
    if (!lod.empty()) e = e.WithQueryParameter("lod", {lod});
    tmapi::Task t;
    core::Error err =
        e.With("GET")
            .Case({200})
            .Then({endpoint::ResponseBodyJSON(&t.data)})
            .Case({404})
            .Then({[](httpc::Response& resp) -> core::Error {
              auto body = httpc::ReadAllLimited(*resp.body, 64 * 1024);
              auto rec = std::make_shared<errorm::Error>();
              const bool decoded = body.ok() && !rec->UnmarshalJSON(*body);
              // Only the task manager's own notFound error becomes kTaskNotFound.
              if (decoded && rec->domain.str() == "task-manager" && rec->code == "notFound") {
                return errorx::WithStack(tmapi::kTaskNotFound);
              }
              if (decoded) {
                // Any other readable domain error is kept, wrapped with the status.
                return httperr::Wrap(resp.status, errorm::MakeDomainError(rec, {}));
              }
              // An unreadable 404 body is reported as an unexpected status.
              return httperr::UnexpectedStatus(resp.status);
            }})
            .PerformRequest(ctx);
    if (err) return err;
    // The self link drops the lod parameter, as in ActivityLinkV2::Get.
    t.self = std::make_shared<TaskLinkV2>(e_, places_, id_);
    t.activities =
        std::make_shared<ActivityCollectionLinkV2>(Beside(e_, "activities", places_->activities))
            ->WithTaskIDs({id_});
    return t;
  }

  // POSTs the task id to the shared heartbeats URL and returns whether the server asks to cancel;
  // 204 returns false, and 409 becomes kTaskConflict.
  core::Result<bool> Heartbeat(const core::Context& ctx) const override {
    HeartbeatAnswer answer;
    core::Error err = Beside(e_, "heartbeat", places_->heartbeats)
                          .With("POST")
                          .RequestBodyOrderedJSON(jsonrec::Encode(HeartbeatArgs{id_}))
                          .Case({200})
                          .Then({[&answer](httpc::Response& resp) -> core::Error {
                            auto parsed = endpoint::ReadResponseJSON(resp);
                            if (!parsed.ok()) return parsed.error();
                            // An answer that is no object asks for nothing.
                            if (!parsed->is_object()) return {};
                            // A decode failure here fails the heartbeat, unlike a non-object
                            // answer.
                            auto decoded = jsonrec::Decode<HeartbeatAnswer>(*parsed);
                            if (!decoded.ok()) {
                              return core::Wrap(decoded.error(), "failed to decode response body");
                            }
                            answer = *decoded;
                            return {};
                          }})
                          .Case({204})
                          .Then({Accept()})
                          .Case({409})
                          .Then({Fail(tmapi::kTaskConflict)})
                          .PerformRequest(ctx);
    if (err) return err;
    return answer.must_cancel;
  }

  core::Error SetProgress(const core::Context& ctx, int64_t value) const override {
    return Progress(value)
        .With("PUT")
        .Case({200, 204})
        .Then({Accept()})
        .Case({409})
        .Then({Fail(tmapi::kTaskConflict)})
        .PerformRequest(ctx);
  }

  core::Error SetProgressWithDetails(const core::Context& ctx, int64_t value,
                                     const tmapi::ProgressDetails& d) const override {
    return Progress(value)
        .With("PUT")
        .RequestBodyOrderedJSON(ToJSON(d))
        .Case({200, 204})
        .Then({Accept()})
        .Case({409})
        .Then({Fail(tmapi::kTaskConflict)})
        .PerformRequest(ctx);
  }

  // Unlike the activity's Start, 201 is also success here, and the request goes out under a
  // send-once context.
  core::Error Start(const core::Context& ctx) const override {
    return e_.WithJoinedNamedPath("started", {"started"})
        .With("PUT")
        .Case({200, 201, 204})
        .Then({Accept()})
        .Case({409})
        .Then({Fail(tmapi::kTaskConflict)})
        .PerformRequest(httpc::WithSendOnce(ctx));
  }

  tmapi::TaskID ID() const override { return id_; }

 private:
  Endpoint Progress(int64_t value) const {
    return e_.WithJoinedNamedPath("progress", {"progress"})
        .WithQueryParameter("value", {std::to_string(value)});
  }

  Endpoint e_;
  std::shared_ptr<const Places> places_;
  tmapi::TaskID id_;
};

class ConsumerCollectionLinkV2 final : public tmapi::ConsumerCollectionLink {
 public:
  ConsumerCollectionLinkV2(Endpoint e, std::shared_ptr<const Places> places)
      : e_(std::move(e)), places_(std::move(places)) {}

  // Long-polls for tasks; the request is kept out of the duration histogram, and a 204 gives an
  // empty list.
  core::Result<std::vector<tmapi::Task>> Post(const core::Context& ctx,
                                              const tmapi::ConsumerPostArgs& args) const override {
    std::vector<tmapi::PolledItem> items;
    // The content type is checked before the body is read.
    ResponseHandler check = endpoint::ExpectContentType("application/json", "utf-8");
    core::Error err = e_.WithWrap(endpointmetrics::ExcludeFromDurationHistogram(true))
                          .With("POST")
                          .RequestBodyOrderedJSON(ToJSON(args))
                          .Case({200, 201})
                          .Then({[&items, check](httpc::Response& resp) -> core::Error {
                            if (core::Error e = check(resp)) return e;
                            // A body over kMaxPollAnswerBytes, or an answer that fails as a whole,
                            // becomes UnreadableAnswerError; a single bad record only sets that
                            // item's decode error.
                            auto body =
                                httpc::ReadAllLimited(*resp.body, tmapi::kMaxPollAnswerBytes);
                            if (!body.ok()) {
                              return core::Make<tmapi::UnreadableAnswerError>(body.error());
                            }
                            auto decoded = tmapi::DecodePollAnswer(*body);
                            if (!decoded.ok()) {
                              return core::Make<tmapi::UnreadableAnswerError>(decoded.error());
                            }
                            items = std::move(*decoded);
                            return {};
                          }})
                          .Case({204})
                          .Then({Accept()})
                          .PerformRequest(httpc::WithSendOnce(ctx));
    if (err) return err;
    // The task's links sit beside the consumers collection; they keep its metrics name.
    Endpoint tasks = e_.WithURL(places_->tasks);
    auto activities =
        std::make_shared<ActivityCollectionLinkV2>(Beside(e_, "activities", places_->activities));
    std::vector<tmapi::Task> out;
    out.reserve(items.size());
    // An item whose id is not known keeps its data and decode error, but its self and activities
    // links stay null.
    for (auto& item : items) {
      tmapi::Task t;
      t.data = std::move(item.data);
      t.decode_error = std::move(item.decode_error);
      // Built for every item, yet used only when the id is known.
      const tmapi::TaskID id{t.data.id_string.value};
      if (item.id_known) {
        t.self = std::make_shared<TaskLinkV2>(
            tasks.WithJoinedNamedPath("*", {t.data.id_string.String()}), places_, id);
        t.activities = activities->WithTaskIDs({id});
      }
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  Endpoint e_;
  std::shared_ptr<const Places> places_;
};

class TaskCollectionLinkV2 final : public tmapi::TaskCollectionLink {
 public:
  explicit TaskCollectionLinkV2(Endpoint e) : e_(std::move(e)) {}

 private:
  Endpoint e_;
};

class V2LinkImpl final : public tmapiroot::V2Link {
 public:
  explicit V2LinkImpl(Endpoint e) : e_(std::move(e)) {}

  // The places are resolved from the version URL on each call and shared by the consumers link and
  // every task link it makes.
  tmapiroot::V2 Get() const override {
    auto places = std::make_shared<Places>();
    places->tasks = Under(e_.URL(), "tasks");
    places->heartbeats = Under(e_.URL(), "heartbeats");
    places->activities = Under(e_.URL(), "activities");
    tmapiroot::V2 v;
    v.self = std::make_shared<V2LinkImpl>(e_);
    v.consumers =
        std::make_shared<ConsumerCollectionLinkV2>(e_.WithJoinedPath({"consumers"}), places);
    v.tasks = std::make_shared<TaskCollectionLinkV2>(e_.WithJoinedPath({"tasks"}));
    v.activities = std::make_shared<ActivityCollectionLinkV2>(e_.WithJoinedPath({"activities"}));
    return v;
  }

 private:
  Endpoint e_;
};

class V1LinkImpl final : public tmapiroot::V1Link {
 public:
  explicit V1LinkImpl(Endpoint e) : e_(std::move(e)) {}

 private:
  Endpoint e_;
};

class RootLinkImpl final : public tmapiroot::RootLink {
 public:
  explicit RootLinkImpl(Endpoint e) : e_(std::move(e)) {}

  tmapiroot::Root Get() const override {
    tmapiroot::Root r;
    r.self = std::make_shared<RootLinkImpl>(e_);
    // Version 1 sits at taskman/v1.1 and version 2 at api/task_manager/v2, both with "/" as their
    // metrics name.
    r.v1 = std::make_shared<V1LinkImpl>(e_.WithJoinedNamedPath("/", {"taskman", "v1.1"}));
    r.v2 = std::make_shared<V2LinkImpl>(e_.WithJoinedNamedPath("/", {"api", "task_manager", "v2"}));
    return r;
  }

 private:
  Endpoint e_;
};

}  // namespace

endpointmetrics::Metrics NewMetrics(endpointmetrics::Options options) {
  // The module is always set here, over any value the caller passed.
  options.module = "task-manager";
  return endpointmetrics::New(std::move(options));
}

std::shared_ptr<const tmapiroot::RootLink> NewRootLink(const urlx::URL& base, httpc::Client http) {
  // The metrics wrap is added once here; every endpoint derived from it keeps it.
  Endpoint e = Endpoint(std::move(http), base).WithWrap(endpointmetrics::NewEndpointWrap());
  return std::make_shared<RootLinkImpl>(std::move(e));
}

}  // namespace tmc
