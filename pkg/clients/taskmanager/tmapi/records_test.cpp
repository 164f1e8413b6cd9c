#include "pkg/clients/taskmanager/tmapi/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clients/taskmanager/tmapi/poll_answer.h"
#include "pkg/errorx/errorx.h"
#include "pkg/model/errorm/interface.h"
#include "testing/error_matchers.h"

namespace tmapi {
namespace {

using namespace std::chrono_literals;

core::Result<TaskData> DecodeTask(const std::string& text) {
  try {
    return nlohmann::json::parse(text).get<TaskData>();
  } catch (const std::exception& e) {
    return core::New(e.what());
  }
}

TEST(RecordsTest, TaskIdsAndDurationsDecodeOnlyInTheirOwnForm) {
  struct Case {
    std::string record;
    bool ok;
    int64_t id;
    Duration heartbeat;
  };
  const Case cases[] = {
      {R"({"idString":"12345"})", true, 12345, 0s},
      {R"({"idString":"-7"})", true, -7, 0s},
      {R"({"idString":"9223372036854775807"})", true, INT64_MAX, 0s},
      {R"({})", true, 0, 0s},
      {R"({"idString":12345})", false, 0, 0s},
      {R"({"idString":""})", false, 0, 0s},
      {R"({"idString":"12a"})", false, 0, 0s},
      {R"({"idString":"9223372036854775808"})", false, 0, 0s},
      {R"({"idString":"1","heartBeatInterval":"45s"})", true, 1, 45s},
      {R"({"idString":"1","heartBeatInterval":"1m30s"})", true, 1, 90s},
      {R"({"idString":"1","heartBeatInterval":""})", false, 0, 0s},
      {R"({"idString":"1","heartBeatInterval":"45"})", false, 0, 0s},
      {R"({"idString":"1","heartBeatInterval":45})", false, 0, 0s},
      {R"({"idString":"1","enqueuedAt":"2026-01-02T03:04:05.5Z"})", true, 1, 0s},
      {R"({"idString":"1","enqueuedAt":"yesterday"})", false, 0, 0s},
  };
  for (const auto& c : cases) {
    auto t = DecodeTask(c.record);
    ASSERT_EQ(t.ok(), c.ok) << c.record;
    if (!c.ok) continue;
    EXPECT_EQ(t->id_string.value, c.id) << c.record;
    EXPECT_EQ(t->heartbeat_interval, c.heartbeat) << c.record;
  }
}

TEST(RecordsTest, TaskRecordReadsEveryMemberAndKeepsRawValues) {
  auto t = DecodeTask(R"({
    "idString":"42","uuid":"u-1","type":"provision","queue":"q","priority":"high",
    "heartBeatInterval":"20s","maxAssignCount":3,"cancellable":true,
    "progress":{"total":200,"current":5,"bytesProcessed":9,"leftTime":"1s"},
    "tags":["a"],"argument":{"tenant_uuid":"x","n":[1,2]},"context":null,
    "tenant":{"id":"t-1","name":"T"},"assignCount":2,"unknownKey":{"deep":[1]},
    "result":{"code":"error","error":{"domain":"D","code":"C","reason":"R"}}})");
  ASSERT_OK(t);
  EXPECT_EQ(t->uuid, "u-1");
  EXPECT_EQ(t->queue, "q");
  EXPECT_EQ(t->max_assignment_count, 3);
  EXPECT_TRUE(t->cancellable);
  EXPECT_EQ(t->progress.total, 200);
  EXPECT_EQ(t->progress.details.bytes_processed, 9);
  EXPECT_EQ(t->argument, R"({"n":[1,2],"tenant_uuid":"x"})");
  EXPECT_EQ(t->context, "null");
  EXPECT_EQ(t->tenant.id, "t-1");
  ASSERT_TRUE(t->result.error.has_value());
  EXPECT_EQ(t->result.error->reason, "R");
}

TEST(RecordsTest, BodiesAreWrittenWithTheirKeysAndOmissions) {
  struct Case {
    std::string got;
    std::string want;
  };
  ExecutionResult ok;
  ok.code = "ok";
  ActivityCreateArgs bare;
  bare.type = "step";
  bare.task_id = TaskID{42};
  ActivityCreateArgs full = bare;
  full.uuid = "u";
  full.parent_activity_id = ActivityID{7};
  Progress total;
  total.total = 100;
  full.progress = total;
  LinkedResource resource;
  resource.id = "r";
  full.resource = resource;
  full.state = "started";
  full.details = R"({"a":1})";
  ExecutionResult failed;
  failed.code = "error";
  errorm::ErrorV1 why;
  why.domain = "D";
  why.code = "C";
  why.reason = "why";
  failed.error = why;
  failed.payload = "null";
  ProgressDetails details;
  details.left_time = 90s;
  ExecutionBottleneck bottleneck;
  bottleneck.source = 30;
  details.bottleneck = bottleneck;
  const Case cases[] = {
      {Marshal(ok), R"({"code":"ok"})"},
      {Marshal(bare), R"({"type":"step","taskId":42,"state":""})"},
      {Marshal(full),
       R"({"uuid":"u","type":"step","taskId":42,"parentActivityId":7,"progress":{"total":100},"resource":{"id":"r"},"state":"started","details":{"a":1}})"},
      {Marshal(failed),
       R"({"code":"error","error":{"domain":"D","code":"C","reason":"why"},"payload":null})"},
      {Marshal(ConsumerPostArgs{{"q"}, 90s, 1}), R"({"queues":["q"],"timeout":"1m30s","qos":1})"},
      {Marshal(ConsumerPostArgs{{"q"}, 0s, 0}), R"({"queues":["q"]})"},
      {Marshal(ConsumerPostArgs{{"q"}, 500ms, 1}), R"({"queues":["q"],"timeout":"500ms","qos":1})"},
      {Marshal(ProgressDetails{}), "{}"},
      {Marshal(details), R"({"leftTime":"1m30s","bottleneck":{"source":30}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsTest, FinishedTaskErrorNamesTheTaskAndItsDomainError) {
  TaskData t;
  t.id_string.value = 7;
  t.type = "T";
  t.result.code = "warning";
  EXPECT_OK(t.Error());
  t.result.code = "ok";
  EXPECT_OK(t.Error());
  t.result.code = "error";
  EXPECT_EQ(t.Error().text(), R"(task 7 of type T failed with result code "error")");
  errorm::ErrorV1 rec;
  rec.domain = "D";
  rec.code = "C";
  rec.reason = "R";
  t.result.error = rec;
  core::Error err = t.Error();
  EXPECT_EQ(err.text(),
            R"(task 7 of type T failed with result code "error": domain=D code=C reason="R")");
  ASSERT_TRUE(errorm::Get(err) != nullptr);
  EXPECT_EQ(errorm::Get(err)->code, "C");
  EXPECT_EQ(errorm::Get(err)->message, "R");
}

TEST(RecordsTest, ConflictIsFoundThroughAnyWrapping) {
  EXPECT_TRUE(IsTaskConflictError(kTaskConflict));
  EXPECT_TRUE(IsTaskConflictError(errorx::WithStack(kTaskConflict)));
  EXPECT_TRUE(IsTaskConflictError(core::Wrap(core::Wrap(kTaskConflict, "a"), "b")));
  EXPECT_FALSE(IsTaskConflictError(kTaskNotFound));
  EXPECT_FALSE(IsTaskConflictError(core::New("task state conflict")));
  EXPECT_FALSE(IsTaskConflictError({}));
}

// One record that cannot be decoded does not take the answer down; what can be read of it is
// kept, so that it can be reported as failed.
TEST(PollAnswerTest, ABadRecordIsSalvagedAndTheOthersDecode) {
  auto items = DecodePollAnswer(R"({"items":[
    {"idString":"1","queue":"q","tenant":{"id":"t"},"heartBeatInterval":"soon"},
    {"idString":"2","queue":"q","tenant":{"id":"t"}},
    {"idString":3,"queue":"q"},
    "not an object"]})");
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_FALSE((*items)[0].decode_error.ok());
  EXPECT_TRUE((*items)[0].id_known);
  EXPECT_EQ((*items)[0].data.id_string.value, 1);
  EXPECT_EQ((*items)[0].data.tenant.id, "t");
  EXPECT_EQ((*items)[0].data.queue, "q");
  EXPECT_OK((*items)[1].decode_error);
  EXPECT_EQ((*items)[1].data.id_string.value, 2);
  EXPECT_FALSE((*items)[2].decode_error.ok());
  EXPECT_FALSE((*items)[2].id_known);
  EXPECT_FALSE((*items)[3].id_known);
}

TEST(PollAnswerTest, AnswerShapes) {
  struct Case {
    std::string body;
    bool ok;
    size_t n;
  };
  const Case cases[] = {
      {R"({"items":[]})", true, 0},   {R"({})", true, 0},
      {R"({"items":null})", true, 0}, {R"({"items":[{"idString":"1"},{"idString":"2"}]})", true, 2},
      {R"({"items":{}})", false, 0},  {R"([])", false, 0},
      {R"({"items":[)", false, 0},    {std::string(600, '[') + std::string(600, ']'), false, 0},
  };
  for (const auto& c : cases) {
    auto r = DecodePollAnswer(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.n);
    }
  }
}

}  // namespace
}  // namespace tmapi
