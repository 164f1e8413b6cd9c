/*
 * Checks how task-manager records are read from and written to JSON, and how a long-poll answer is
 * split into per-task items. Task values must arrive in their own form (ids as decimal strings,
 * durations as texts with units, raw members kept as JSON text), and the first bad value fails the
 * record with its key path. Bodies are written with empty members left out, and the text read back
 * compares equal to the record. A poll answer survives bad records: each item carries what could
 * be read, whether its id is known and its own decode error.
 */
#include "pkg/clients/taskmanager/tmapi/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clients/taskmanager/tmapi/poll_answer.h"
#include "pkg/errorx/errorx.h"
#include "pkg/jsonrec/text.h"
#include "pkg/model/errorm/interface.h"
#include "testing/error_matchers.h"

namespace tmapi {
namespace {

using namespace std::chrono_literals;

// Read as the long poll reads a task: within the answer's limits.
core::Result<TaskData> DecodeTask(const std::string& text) {
  // The answer-wide byte cap is larger than an argument's own cap, so an oversized argument fails
  // on its per-value limit with its key path, not on the text limit.
  return jsonrec::DecodeText<TaskData>(
      text, {.max_bytes = kMaxPollAnswerBytes, .max_depth = json_converter::kMaxDepth});
}

// A value of the wrong kind fails the whole record, and the error names the key path to it.
TEST(RecordsTest, TaskValuesDecodeOnlyInTheirOwnForm) {
  // A case with an empty error must decode, and its id and heartbeat are then compared; on failure
  // only the error's prefix is checked.
  struct Case {
    std::string record;
    std::string error;  // empty: decodes
    int64_t id = 0;
    Duration heartbeat{0};
  };
  // Ids are signed 64-bit decimal strings: "+7" reads as 7, and 9223372036854775807 is the
  // largest; one more overflows and is refused as an invalid id. Durations need a unit: "1m30s"
  // gives 90s, and a bare "45" fails.
  const Case cases[] = {
      {R"({"idString":"12345"})", "", 12345},
      {R"({"idString":"-7"})", "", -7},
      {R"({"idString":"+7"})", "", 7},
      {R"({"idString":"9223372036854775807"})", "", INT64_MAX},
      // A task without an id is no task: never task 0.
      {R"({"idString":null})", "idString: required value is null"},
      {R"({})", "idString: required key is missing"},
      {R"({"idString":12345})", "idString: expected a string of decimal digits, got number"},
      {R"({"idString":""})", R"(idString: invalid id "")"},
      {R"({"idString":"12a"})", R"(idString: invalid id "12a")"},
      {R"({"idString":"9223372036854775808"})", R"(idString: invalid id "9223372036854775808")"},
      {R"({"idString":"1","heartBeatInterval":"45s"})", "", 1, 45s},
      {R"({"idString":"1","heartBeatInterval":"1m30s"})", "", 1, 90s},
      {R"({"idString":"1","heartBeatInterval":""})",
       R"(heartBeatInterval: time: invalid duration "")"},
      {R"({"idString":"1","heartBeatInterval":"45"})",
       R"(heartBeatInterval: time: missing unit in duration "45")"},
      {R"({"idString":"1","heartBeatInterval":45})",
       "heartBeatInterval: expected a duration text, got number"},
      {R"({"idString":"1","enqueuedAt":"2026-01-02T03:04:05.5Z"})", "", 1},
      {R"({"idString":"1","enqueuedAt":"yesterday"})", "enqueuedAt: "},
      {R"({"idString":"1","cancellable":"yes"})", "cancellable: expected a boolean, got string"},
      {R"({"idString":"1","maxAssignCount":1.5})",
       "maxAssignCount: expected a 64-bit integer, got 1.5"},
      {R"({"idString":"1","tags":["a",1]})", "tags[1]: expected a string, got number"},
      {R"({"idString":"1","tenant":{"id":7}})", "tenant.id: expected a string, got number"},
      {R"({"idString":"1","policy":"p"})", "policy: expected an object, got string"},
      {R"({"idString":"1","progress":[]})", "progress: expected an object, got array"},
      {R"({"idString":"1","progress":{"total":"1"}})",
       "progress.total: expected an integer, got string"},
      {R"({"idString":"1","progress":{"leftTime":5}})",
       "progress.leftTime: expected a duration text, got number"},
      {R"({"idString":"1","progress":{"bottleneck":{"source":true}}})",
       "progress.bottleneck.source: expected an integer, got boolean"},
      {R"({"idString":"1","result":{"warnings":[{"domain":"D","code":"C"},3]}})",
       "result.warnings[1]: "},
      {R"({"idString":"1","argument":")" + std::string(kMaxArgumentBytes - 2, 'a') + R"("})", "",
       1},
      {R"({"idString":"1","argument":")" + std::string(kMaxArgumentBytes, 'a') + R"("})",
       "argument: JSON value of 1048578 bytes is longer than 1048576"},
      {R"({"idString":"1","context":")" + std::string(kMaxArgumentBytes, 'a') + R"("})",
       "context: JSON value of 1048578 bytes is longer than 1048576"},
  };
  // The argument cases count the value's two quotes: kMaxArgumentBytes - 2 letters plus quotes is
  // exactly the cap and decodes, while kMaxArgumentBytes letters give 1048578 bytes, two over
  // 1048576.
  for (const auto& c : cases) {
    auto t = DecodeTask(c.record);
    const std::string shown = c.record.substr(0, 80);  // an argument at its cap is long
    if (!c.error.empty()) {
      // Only a prefix is compared, so cases such as "enqueuedAt: " and "result.warnings[1]: " pin
      // the key path and leave the rest of the message free.
      EXPECT_THAT(t, tmtest::ErrorTextIs(::testing::StartsWith(c.error))) << shown;
      continue;
    }
    ASSERT_OK(t) << shown;
    EXPECT_EQ(t->id_string.value, c.id) << shown;
    // Cases without heartBeatInterval expect the zero default.
    EXPECT_EQ(t->heartbeat_interval, c.heartbeat) << shown;
  }
}

// Activity ids are JSON numbers, unlike the activity's own id.
TEST(RecordsTest, ActivityTaskIdsAreNumbers) {
  // The activity's own id is still a decimal string here, while taskId and parentActivityId are
  // plain numbers; a JSON null in details is kept as the raw text "null".
  auto a = jsonrec::DecodeText<ActivityData>(
      R"({"idString":"9","taskId":42,"parentActivityId":7,"details":null})");
  ASSERT_OK(a);
  EXPECT_EQ(a->id_string.value, 9);
  EXPECT_EQ(a->task_id.value, 42);
  EXPECT_EQ(a->parent_activity_id.value, 7);
  EXPECT_EQ(a->details, "null");
  // The reverse also fails: a task id sent as a string is refused where a number is expected.
  EXPECT_THAT(jsonrec::DecodeText<ActivityData>(R"({"taskId":"42"})"),
              tmtest::ErrorTextIs("taskId: expected an integer, got string"));
}

// The details of a progress sit beside its "total" and "current", when read and when written;
// a raw member keeps a null as a value and leaves out what was absent.
TEST(RecordsTest, ProgressDetailsAndRawValuesRoundTrip) {
  ActivityCreateArgs args;
  args.type = "step";
  args.task_id = TaskID{1};
  Progress progress;
  progress.total = 100;
  progress.current = 5;
  progress.details.bytes_processed = 9;
  progress.details.processing_speed = 2.5;
  progress.details.left_time = 1s;
  // Only source is non-zero, so the bottleneck is written as {"source":30} and its two zero
  // members are left out.
  progress.details.bottleneck = ExecutionBottleneck{30, 0, 0};
  args.progress = progress;
  // Raw text "null" is written back as a JSON null, not as a string.
  args.details = "null";
  const std::string text = Marshal(args);
  // "state" is written even when empty, while the unset uuid, parent and resource are left out;
  // the progress details sit flat beside total and current.
  EXPECT_EQ(text,
            R"({"type":"step","taskId":1,"progress":{"total":100,"current":5,"bytesProcessed":9,)"
            R"("processingSpeed":2.5,"leftTime":"1s","bottleneck":{"source":30}},"state":"",)"
            R"("details":null})");
  auto back = jsonrec::DecodeText<ActivityCreateArgs>(text);
  ASSERT_OK(back);
  // A round trip must give back an equal record, raw details included.
  EXPECT_TRUE(jsonrec::Equal(*back, args));

  // A present null payload is kept as "null" and written again; an absent payload stays empty and
  // is left out, so the two cases stay apart.
  auto result = jsonrec::DecodeText<ExecutionResult>(R"({"code":"error","payload":null})");
  ASSERT_OK(result);
  EXPECT_EQ(result->payload, "null");
  EXPECT_EQ(Marshal(*result), R"({"code":"error","payload":null})");
  result = jsonrec::DecodeText<ExecutionResult>(R"({"code":"ok"})");
  ASSERT_OK(result);
  EXPECT_EQ(result->payload, "");
  EXPECT_EQ(Marshal(*result), R"({"code":"ok"})");
}

// An unknown key, however deep, is skipped without error, and every known member is read.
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
  // A raw object is kept as compact JSON text, not as sent: here its keys come back sorted, "n"
  // before "tenant_uuid".
  EXPECT_EQ(t->argument, R"({"n":[1,2],"tenant_uuid":"x"})");
  EXPECT_EQ(t->context, "null");
  EXPECT_EQ(t->tenant.id, "t-1");
  ASSERT_TRUE(t->result.error.has_value());
  EXPECT_EQ(t->result.error->reason, "R");
}

// Each case compares a marshalled record with its exact text, key order included.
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
  // A ConsumerPostArgs with a zero timeout and zero qos writes only its queues; 90s is written as
  // "1m30s" and 500ms as "500ms".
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
  // Only the "error" code makes a failure; "warning" and "ok" both give no error.
  EXPECT_OK(t.Error());
  t.result.code = "ok";
  EXPECT_OK(t.Error());
  t.result.code = "error";
  // Without an error record, the text names the task id, its type and the code.
  EXPECT_EQ(t.Error().text(), R"(task 7 of type T failed with result code "error")");
  errorm::ErrorV1 rec;
  rec.domain = "D";
  rec.code = "C";
  rec.reason = "R";
  t.result.error = rec;
  // With a record, its domain, code and reason are appended, and the domain error stays
  // recoverable from the wrapped error.
  core::Error err = t.Error();
  EXPECT_EQ(err.text(),
            R"(task 7 of type T failed with result code "error": domain=D code=C reason="R")");
  ASSERT_TRUE(errorm::Get(err) != nullptr);
  EXPECT_EQ(errorm::Get(err)->code, "C");
  // The domain error's message comes from the record's reason.
  EXPECT_EQ(errorm::Get(err)->message, "R");
}

TEST(RecordsTest, ConflictIsFoundThroughAnyWrapping) {
  // The match is on the sentinel itself through any wrapping, so a fresh error, a different
  // sentinel or an empty error does not match.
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
  // Each of the five items fails in a different way, or not at all for the second.
  auto items = DecodePollAnswer(R"({"items":[
    {"idString":"1","queue":"q","tenant":{"id":"t"},"heartBeatInterval":"soon"},
    {"idString":"2","queue":"q","tenant":{"id":"t"}},
    {"idString":3,"queue":"q"},
    "not an object",
    {"idString":null,"queue":"q"}]})");
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_THAT((*items)[0].decode_error,
              tmtest::ErrorTextIs(
                  R"(failed to decode task: heartBeatInterval: time: invalid duration "soon")"));
  // The bad duration comes after the id, so the id, tenant and queue are still kept and the task
  // can be reported.
  EXPECT_TRUE((*items)[0].id_known);
  EXPECT_EQ((*items)[0].data.id_string.value, 1);
  EXPECT_EQ((*items)[0].data.tenant.id, "t");
  EXPECT_EQ((*items)[0].data.queue, "q");
  EXPECT_OK((*items)[1].decode_error);
  EXPECT_EQ((*items)[1].data.id_string.value, 2);
  EXPECT_THAT((*items)[2].decode_error,
              tmtest::ErrorHasText("idString: expected a string of decimal digits"));
  // A numeric id is not taken as an id, yet the queue after it is still read.
  EXPECT_FALSE((*items)[2].id_known);
  EXPECT_EQ((*items)[2].data.queue, "q");
  EXPECT_THAT((*items)[3].decode_error, tmtest::ErrorHasText("expected an object, got string"));
  EXPECT_FALSE((*items)[3].id_known);
  // A null id leaves the id unknown, as a task without an id is never task 0.
  EXPECT_THAT((*items)[4].decode_error, tmtest::ErrorHasText("idString: required value is null"));
  EXPECT_FALSE((*items)[4].id_known);
}

// An answer is read up to kMaxPollAnswerBytes, so that a task whose argument is over its own
// cap is still read with its id, and can be completed as failed instead of handed out again.
TEST(PollAnswerTest, ATaskWithAnArgumentOverItsCapIsReadWithItsId) {
  const std::string ten_mb(10'000'000, 'a');
  auto items = DecodePollAnswer(R"({"items":[{"idString":"8","queue":"q","tenant":{"id":"t"},)"
                                R"("argument":{"name":")" +
                                ten_mb + R"("}}]})");
  ASSERT_OK(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_TRUE((*items)[0].id_known);
  EXPECT_EQ((*items)[0].data.id_string.value, 8);
  EXPECT_EQ((*items)[0].data.tenant.id, "t");
  // The value is the 10,000,000 letters plus the 11 bytes of {"name":"…"} around them, giving
  // 10000011.
  EXPECT_THAT((*items)[0].decode_error,
              tmtest::ErrorHasText("argument: JSON value of 10000011 bytes is longer than"));
  // The refused argument is left empty rather than cut short.
  EXPECT_TRUE((*items)[0].data.argument.empty());
  const std::string over(kMaxPollAnswerBytes, ' ');
  // Two bytes over the answer cap fail the whole answer before any record is read.
  EXPECT_THAT(DecodePollAnswer(over + "{}"), tmtest::ErrorHasText("exceeds the limit"));
}

TEST(PollAnswerTest, AnswerShapes) {
  struct Case {
    std::string body;
    bool ok;
    size_t n;
  };
  // A missing or null "items" means no tasks; a non-array "items", a top-level array, a cut-off
  // text or 600 nested arrays fail the answer.
  const Case cases[] = {
      {R"({"items":[]})", true, 0},   {R"({})", true, 0},
      {R"({"items":null})", true, 0}, {R"({"items":[{"idString":"1"},{"idString":"2"}]})", true, 2},
      {R"({"items":{}})", false, 0},  {R"([])", false, 0},
      {R"({"items":[)", false, 0},    {std::string(600, '[') + std::string(600, ']'), false, 0},
  };
  for (const auto& c : cases) {
    auto r = DecodePollAnswer(c.body);
    // Only the first 40 bytes are shown, as the nesting case is long.
    ASSERT_EQ(r.ok(), c.ok) << c.body.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(r->size(), c.n);
    }
  }
}

}  // namespace
}  // namespace tmapi
