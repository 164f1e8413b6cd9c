/*
 * Tests the task manager v2 client against a fake HTTP server. The areas covered are long-poll
 * decoding, oversized answers, the routes a task's calls take, how statuses map to errors, which
 * calls the retry layer repeats, and task reads. Every case builds a fresh Client fixture, whose
 * retry middleware tries up to three times with a 1 ms pause. Task42 polls once for a task with id
 * 42, then clears the server's record, so later checks see only the calls under test.
 */
#include "pkg/clients/taskmanager/tmc/client.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"
#include "pkg/http/httperr/httperr.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/result_matchers.h"

namespace tmc {
namespace {

using namespace std::chrono_literals;
using httpfake::Reply;

// The datacenter URL has the path /x, so every resolved route sits under this prefix, and tasks/42
// or activities are appended to it.
constexpr char kApi[] = "/x/api/task_manager/v2/";
// A single task with id 42 and a tenant; its links resolve to tasks/42 and to
// activities?taskId=42.
constexpr char kTask42[] = R"({"items":[{"idString":"42","queue":"q","tenant":{"id":"t"}}]})";

// A client over a fake server whose datacenter URL has the path /x, with the retry layer on.
struct Client {
  Client() {
    mwrepeat::Options r;
    // Three tries is why the retried calls in HandingOutAndClaimingAreNotRetried are seen three
    // times, while the once-only calls are seen once.
    r.max_tries = 3;
    r.clock = clocking::Real();
    // A factory of constant 1 ms delays, which keeps retries fast on the real clock.
    r.delay_func = [] { return [] { return std::chrono::nanoseconds(1ms); }; };
    http = httpc::ClientBuilder(clocking::Real()).WithMiddlewares({mwrepeat::New(r)}).Build();
    // The base is the fake server's URL plus /x, which is what makes kApi the prefix of every
    // route.
    v2 = NewRootLink(*urlx::Parse(server.Url() + "/x"), http)->Get().v2->Get();
  }
  // ClearRequests runs after the poll, so a test's later Requests() lists hold only what it sent
  // itself.
  tmapi::Task Task42() {
    server.On("POST", std::string(kApi) + "consumers", Reply::Json(200, kTask42));
    // The argument holds the queues, the long-poll timeout and the qos, in that order.
    auto tasks = v2.consumers->Post(ctx, {{"q"}, 1s, 1});
    EXPECT_OK(tasks);
    server.ClearRequests();
    return tasks->at(0);
  }
  httpfake::Server server;
  httpc::Client http;
  tmapiroot::V2 v2;
  core::Context ctx;
};

// An empty answer comes in three forms: a 204, an empty items list, or no items at all. Each
// yields zero tasks and no error. A 201 is decoded like a 200, and so is a body without a
// Content-Type.
TEST(ClientTest, LongPollAnswers) {
  struct Case {
    Reply reply;
    size_t tasks;
  };
  const Case cases[] = {
      {Reply::Status(204), 0},
      {Reply::Json(200, R"({"items":[]})"), 0},
      {Reply::Json(200, "{}"), 0},
      {Reply::Json(201, R"({"items":[{"idString":"1"},{"idString":"2"}]})"), 2},
      {Reply::Status(200, R"({"items":[]})"), 0},  // no Content-Type: decoded
  };
  for (const auto& c : cases) {
    Client cl;
    cl.server.On("POST", std::string(kApi) + "consumers", c.reply);
    auto tasks = cl.v2.consumers->Post(cl.ctx, {{"q"}, 30s, 1});
    ASSERT_OK(tasks);
    ASSERT_EQ(tasks->size(), c.tasks);
    // Only the two-task case checks ids: idString "1" decodes to the numeric id 1.
    if (c.tasks == 2) {
      EXPECT_EQ((*tasks)[0].data.id_string.value, 1);
      EXPECT_EQ((*tasks)[1].data.id_string.value, 2);
    }
    auto sent = cl.server.Requests("POST", std::string(kApi) + "consumers");
    ASSERT_EQ(sent.size(), 1u);
    // The exact body is compared, so field order matters, and the timeout goes out as the string
    // "30s".
    EXPECT_EQ(sent[0].body, R"({"queues":["q"],"timeout":"30s","qos":1})");
    EXPECT_EQ(sent[0].headers.Get("Content-Type"), "application/json");
  }
}

// An answer of several MiB is read (a task whose argument is over its cap comes with its id and
// link, to be completed as failed); one over the answer's cap is an UnreadableAnswerError.
TEST(ClientTest, LargeLongPollAnswers) {
  Client cl;
  // 5 << 20 is a 5 MiB argument. The answer is still read, and only the argument fails to decode.
  const std::string big(5 << 20, 'a');
  cl.server.On("POST", std::string(kApi) + "consumers",
               Reply::Json(200, R"({"items":[{"idString":"7","tenant":{"id":"t"},"argument":")" +
                                    big + R"("}]})"));
  auto tasks = cl.v2.consumers->Post(cl.ctx, {{"q"}, 30s, 1});
  ASSERT_OK(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_TRUE((*tasks)[0].self);
  // The task still has its self link, so a caller can complete it as failed. Only decode_error
  // records the oversized argument.
  EXPECT_THAT((*tasks)[0].decode_error, tmtest::ErrorHasText("argument: JSON value of"));

  // The argument alone is kMaxPollAnswerBytes long, so with its JSON wrapping the whole body is
  // over the answer cap.
  Client over;
  over.server.On("POST", std::string(kApi) + "consumers",
                 Reply::Json(200, R"({"items":[{"idString":"7","argument":")" +
                                      std::string(tmapi::kMaxPollAnswerBytes, 'a') + R"("}]})"));
  auto refused = over.v2.consumers->Post(over.ctx, {{"q"}, 30s, 1});
  ASSERT_THAT(refused, tmtest::ErrorHasText("failed to decode response body"));
  EXPECT_TRUE(core::As<tmapi::UnreadableAnswerError>(refused.error()));
}

TEST(ClientTest, TaskLinksAreResolvedBesideTheConsumers) {
  Client c;
  tmapi::Task t = c.Task42();
  ASSERT_TRUE(t.self);
  // The idString "42" becomes the task id 42, which is the segment in every route below.
  EXPECT_EQ(t.self->ID().value, 42);
  const std::string api = kApi;
  // Routes are registered by path only; the activity creation's ?taskId query is matched by the
  // recorded target further down.
  c.server.On("PUT", api + "tasks/42/started", Reply::Status(201));
  c.server.On("POST", api + "heartbeats", Reply::Status(204));
  c.server.On("PUT", api + "tasks/42/progress", Reply::Status(204));
  c.server.On("PUT", api + "tasks/42/completed", Reply::Status(200));
  c.server.On("POST", api + "activities",
              Reply::Json(201, R"({"idString":"9","uuid":"a-9","taskId":42})"));
  c.server.On("PUT", api + "activities/9/progress", Reply::Status(200));

  EXPECT_OK(t.self->Start(c.ctx));
  auto beat = t.self->Heartbeat(c.ctx);
  ASSERT_OK(beat);
  // A 204 heartbeat answer means the task need not be cancelled.
  EXPECT_FALSE(*beat);
  EXPECT_OK(t.self->SetProgress(c.ctx, 75));
  tmapi::ExecutionResult r;
  r.code = "ok";
  EXPECT_OK(t.self->Complete(c.ctx, r));
  tmapi::ActivityCreateArgs a;
  a.type = "step";
  a.task_id = tmapi::TaskID{42};
  auto act = t.activities->CreateActivity(c.ctx, a, false);
  ASSERT_OK(act);
  ASSERT_TRUE(act->has_value());
  EXPECT_OK((*act)->self->SetProgress(c.ctx, 10));

  // Requests come back in the order they were sent. A call without a body leaves a trailing space
  // after its target.
  std::vector<std::string> got;
  for (const auto& req : c.server.Requests())
    got.push_back(req.method + " " + req.target + " " + req.body);
  // Progress goes in a value query, not a body. The activity creation carries taskId both in its
  // query and in its body, and it sends the unset state as "".
  const std::vector<std::string> want = {
      "PUT " + api + "tasks/42/started ",
      "POST " + api + "heartbeats {\"taskId\":42}",
      "PUT " + api + "tasks/42/progress?value=75 ",
      "PUT " + api + "tasks/42/completed {\"code\":\"ok\"}",
      "POST " + api + "activities?taskId=42 {\"type\":\"step\",\"taskId\":42,\"state\":\"\"}",
      "PUT " + api + "activities/9/progress?value=10 ",
  };
  EXPECT_EQ(got, want);
}

// An id is one path segment whatever it holds: a task id is a number, an activity id too, so
// the links cannot leave their place; the activity id comes from the answer as digits.
TEST(ClientTest, ActivityIdsThatAreNotNumbersAreRefused) {
  // The answer's idString "../tasks/1" is not digits, so decoding fails and no link is built from
  // it.
  Client c;
  tmapi::Task t = c.Task42();
  c.server.On("POST", std::string(kApi) + "activities",
              Reply::Json(201, R"({"idString":"../tasks/1","taskId":42})"));
  tmapi::ActivityCreateArgs a;
  a.type = "step";
  EXPECT_THAT(t.activities->CreateActivity(c.ctx, a, false),
              tmtest::ErrorHasText("failed to decode response body"));
}

TEST(ClientTest, StatusesMapToTheirErrors) {
  const std::string api = kApi;
  struct Case {
    std::string what;
    Reply reply;
    std::function<core::Error(Client&, const tmapi::Task&)> call;
    std::string route;
    bool conflict;
    std::string text;  // expected error text; empty: success
  };
  // Each lambda reduces its call to one error, so the table can state what success means for that
  // call.
  auto start = [](Client& c, const tmapi::Task& t) { return t.self->Start(c.ctx); };
  // Turns mustCancel false into the error "no cancel", so an OK result here means cancellation was
  // asked for.
  auto beat = [](Client& c, const tmapi::Task& t) {
    auto r = t.self->Heartbeat(c.ctx);
    if (!r.ok()) return r.error();
    return *r ? core::Error() : core::New("no cancel");
  };
  // With noreply set, a success that carries no activity is what is expected; getting an activity
  // back counts as an error.
  auto noreply = [](Client& c, const tmapi::Task& t) {
    tmapi::ActivityCreateArgs a;
    auto r = t.activities->CreateActivity(c.ctx, a, true);
    if (!r.ok()) return r.error();
    return r->has_value() ? core::New("an activity") : core::Error();
  };
  // Needs a returned activity; a failed call becomes "refused".
  auto reply_needed = [](Client& c, const tmapi::Task& t) {
    tmapi::ActivityCreateArgs a;
    return t.activities->CreateActivity(c.ctx, a, false).ok() ? core::Error()
                                                              : core::New("refused");
  };
  // A null mustCancel counts as false and so gives "no cancel". A mustCancel of the wrong type is
  // a decode error. A 502 without a JSON record falls back to the bare status text.
  const Case cases[] = {
      {"start 409", Reply::Status(409), start, "PUT " + api + "tasks/42/started", true,
       "task state conflict"},
      {"heartbeat must cancel", Reply::Json(200, R"({"mustCancel":true})"), beat,
       "POST " + api + "heartbeats", false, ""},
      {"heartbeat 409", Reply::Status(409), beat, "POST " + api + "heartbeats", true,
       "task state conflict"},
      {"heartbeat asks nothing", Reply::Json(200, R"({"mustCancel":null})"), beat,
       "POST " + api + "heartbeats", false, "no cancel"},
      {"heartbeat answer of another kind", Reply::Json(200, R"({"mustCancel":"yes"})"), beat,
       "POST " + api + "heartbeats", false,
       "failed to decode response body: mustCancel: expected a boolean, got string"},
      {"500 with a record",
       Reply::Json(500, R"({"domain":"task-manager","code":"internal","message":"boom"})"), start,
       "PUT " + api + "tasks/42/started", false, ""},
      {"502 without a record", Reply::Status(502, "<html>"), start,
       "PUT " + api + "tasks/42/started", false, "unexpected http status 502"},
      {"wrong content type", Reply::Status(200, "{}").Header("Content-Type", "text/html"), beat,
       "POST " + api + "heartbeats", false, "unexpected content type"},
      {"noreply 204", Reply::Status(204), noreply, "POST " + api + "activities?noreply=1&taskId=42",
       false, ""},
      {"noreply 200", Reply::Json(200, R"({"idString":"1"})"), noreply,
       "POST " + api + "activities?noreply=1&taskId=42", false, ""},
      {"reply needed, 204", Reply::Status(204), reply_needed,
       "POST " + api + "activities?taskId=42", false, "refused"},
  };
  for (const auto& c : cases) {
    Client cl;
    tmapi::Task t = cl.Task42();
    // A route like "POST …/activities?noreply=1&taskId=42" splits into the method POST and the
    // path …/activities. The server matches on the path, without the query.
    const std::string route = c.route.substr(c.route.find(' ') + 1);
    const std::string path = route.substr(0, route.find('?'));
    cl.server.On(c.route.substr(0, c.route.find(' ')), path, c.reply);
    core::Error err = c.call(cl, t);
    EXPECT_EQ(tmapi::IsTaskConflictError(err), c.conflict) << c.what;
    // This case has an empty text but still fails. Its text is built from the record's domain,
    // code and message, and the status stays readable.
    if (c.what == "500 with a record") {
      EXPECT_EQ(err.text(), "http status 500: domain=task-manager code=internal: boom") << c.what;
      EXPECT_EQ(httperr::StatusOf(err), 500);
    } else if (c.text.empty()) {
      EXPECT_OK(err) << c.what;
    } else {
      EXPECT_THAT(err, tmtest::ErrorHasText(c.text)) << c.what;
    }
    auto sent = cl.server.Requests();
    ASSERT_FALSE(sent.empty()) << c.what;
    // The full target is compared, query included, so this also checks the order
    // noreply=1&taskId=42.
    EXPECT_EQ(sent.back().method + " " + sent.back().target, c.route) << c.what;
  }
}

// The calls that hand out or claim are sent once even where the retry layer is on: a lost
// answer would otherwise take a second task, meet a conflict or make a second activity. The
// other calls are retried.
TEST(ClientTest, HandingOutAndClaimingAreNotRetried) {
  const std::string api = kApi;
  struct Case {
    std::string method;
    std::string path;
    std::function<core::Error(Client&, const tmapi::Task&)> call;
    size_t sent;
  };
  const Case cases[] = {
      {"POST", api + "consumers",
       [](Client& c, const tmapi::Task&) {
         return c.v2.consumers->Post(c.ctx, {{"q"}, 1s, 1}).error();
       },
       1},
      {"PUT", api + "tasks/42/started",
       [](Client& c, const tmapi::Task& t) { return t.self->Start(c.ctx); }, 1},
      {"POST", api + "activities",
       [](Client& c, const tmapi::Task& t) {
         return t.activities->CreateActivity(c.ctx, {}, false).error();
       },
       1},
      {"POST", api + "heartbeats",
       [](Client& c, const tmapi::Task& t) { return t.self->Heartbeat(c.ctx).error(); }, 3},
      {"PUT", api + "tasks/42/completed",
       [](Client& c, const tmapi::Task& t) { return t.self->Complete(c.ctx, {}); }, 3},
  };
  for (const auto& c : cases) {
    // Each call is tried against a 503 and against a dropped connection, each time on a fresh
    // fixture with a fresh task.
    for (const Reply& fault : {Reply::Status(503), Reply::Dropped()}) {
      Client cl;
      tmapi::Task t = cl.Task42();
      cl.server.On(c.method, c.path, fault);
      EXPECT_FALSE(c.call(cl, t).ok()) << c.path;
      // One request for the calls that hand out or claim; three, the fixture's max_tries, for the
      // others.
      EXPECT_EQ(cl.server.Requests(c.method, c.path).size(), c.sent) << c.path;
    }
  }
}

TEST(ClientTest, TaskReadAndItsNotFound) {
  Client c;
  tmapi::Task t = c.Task42();
  const std::string path = std::string(kApi) + "tasks/42";
  c.server.On("GET", path, Reply::Json(200, R"({"idString":"42","type":"T"})"));
  auto got = t.self->Get(c.ctx, "full");
  ASSERT_OK(got);
  EXPECT_EQ(got->data.type, "T");
  // The level of detail travels as the lod query.
  EXPECT_EQ(c.server.Requests("GET", path).at(0).query, "lod=full");
  c.server.On("GET", path,
              Reply::Json(404, R"({"domain":"task-manager","code":"notFound","message":"x"})"));
  // A 404 whose record has domain task-manager and code notFound maps to kTaskNotFound.
  EXPECT_THAT(t.self->Get(c.ctx, ""), tmtest::ErrorIs(tmapi::kTaskNotFound));
  c.server.On("GET", path,
              Reply::Json(404, R"({"domain":"other","code":"notFound","message":"x"})"));
  // The same 404 from another domain stays a plain 404 error, not kTaskNotFound.
  auto other = t.self->Get(c.ctx, "");
  ASSERT_THAT(other, tmtest::HasStatus(404));
  EXPECT_THAT(other, ::testing::Not(tmtest::ErrorIs(tmapi::kTaskNotFound)));
}

}  // namespace
}  // namespace tmc
