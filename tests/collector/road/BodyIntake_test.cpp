#include "collector/road/BodyIntake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "collector/intake/SpanFileSinkService.h"
#include "collector/otlp/trace.pb.h"
#include "tests/support/CaptureFiles.h"
#include "tests/support/HeldLoop.h"
#include "tests/support/WaitUntil.h"

namespace BodyIntakeCases {
namespace {

using namespace CaptureTest;

// Two spans and one whose id is refused: decoded, it gives 2 spans and 1
// rejected.
std::string Body() {
  pylo::otlp::v1::ExportTraceServiceRequest request;
  auto* scope = request.add_resource_spans()->add_scope_spans();
  for (const std::string& id :
       {std::string(7, '\0') + '\1', std::string(7, '\0') + '\2', std::string("bad")}) {
    auto* span = scope->add_spans();
    span->set_trace_id(std::string(15, '\0') + '\1');
    span->set_span_id(id);
    span->set_name("op");
  }
  return request.SerializeAsString();
}

// A body is answered once it is both in the capture file and decoded,
// whichever comes last, on that one's thread: the real capture writer and
// decoder, each on a thread of its own, one of them held until the other
// is done. What the file holds when the answer comes is read in the answer.
TEST(BodyIntake, AnAnswerWaitsForTheWriteAndTheDecodeWhicheverComesLast) {
  InitProcessObjects();
  for (const bool writerLast : {true, false}) {
    SCOPED_TRACE(writerLast ? "the write comes last" : "the decode comes last");
    TempDir dir;
    const std::string path = dir / "c.scap";
    SpanFileSinkService writer(
        1 << 20, [&] { return path; }, [](const std::string&, std::uint64_t) {});
    auto decoder = std::make_shared<SpanProcessorService>();
    std::thread writing([&writer] { writer.RunWriter(); });
    std::thread decoding([decoder] { decoder->Run(); });
    ASSERT_TRUE(Testing::WaitUntil([&] { return !decoder->IsStopped(); }));
    BodyIntake intake(
        std::make_shared<BufferPool>(8),
        [&writer](Scap::Format format, const auto& pieces, BodyIntake::Written written) {
          writer.WriteContinued(format, pieces, std::move(written));
        },
        decoder);

    const std::string body = Body();
    std::atomic<bool> answered{false};
    SpanProcessorService::BodyOutcome answer;
    Capture seen;
    {
      Testing::HeldLoop held(writerLast ? static_cast<Service&>(writer) : *decoder);
      ASSERT_EQ(intake.Hand(Scap::Format::kOtlpProtobuf, body,
                            [&](SpanProcessorService::BodyOutcome& outcome) {
                              seen = ReadCapture(path);
                              answer = std::move(outcome);
                              answered = true;
                            }),
                BodyIntake::Refusal::kNone);
      ASSERT_TRUE(Testing::WaitUntil([&] {
        return writerLast ? decoder->GetDecodeCounters().otlpRequests.load() == 1
                          : writer.GetCounters().records.load() == 1;
      }));
      EXPECT_FALSE(answered);
      // Its pool buffer stays counted until both ends.
      EXPECT_EQ(intake.InFlight(), 1u);
    }
    ASSERT_TRUE(Testing::WaitUntil([&] { return answered.load(); }));
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].payload, body);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.spans, 2u);
    EXPECT_EQ(answer.rejected, 1u);
    EXPECT_EQ(intake.InFlight(), 0u);
    writer.StopAfterQueued();
    writing.join();
    decoder->Stop();
    decoding.join();
  }
}

}  // namespace
}  // namespace BodyIntakeCases
