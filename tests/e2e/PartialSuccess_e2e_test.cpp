// OTLP's partial success at the real service's doors: a request of 1,000
// good spans with one span past each bound of a span among them, by
// OTLP/HTTP protobuf, OTLP/HTTP JSON and OTLP/gRPC, is answered OK with
// partial_success naming the first offender; the offenders are counted
// refused, and what the capture holds (each body as it came), what the
// service counts and what the forwarder sends agree: the span ids at the
// backend are exactly the accepted ones.

#include <signal.h>

#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/otlp/trace.pb.h"
#include "tests/e2e/ForwardE2e.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/support/CaptureFiles.h"
#include "tests/support/Documentation.h"
#include "tests/support/OtlpOffenders.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace {

using nlohmann::json;
using PyloE2e::Harness;
using Testing::Shell;
using Testing::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace ForwardE2e;

// 1,000 good spans of the ids [first, first + 1000) and one past each bound
// of a span, spread among them.
pylo::otlp::v1::ExportTraceServiceRequest Request(std::uint64_t first) {
  std::vector<std::pair<std::size_t, OtlpOffenders::Offender>> places;
  const auto offenders = OtlpOffenders::Offenders();
  for (std::size_t i = 0; i < offenders.size(); ++i) {
    places.emplace_back(i * 120 + 7, offenders[i]);
  }
  return OtlpOffenders::Request(first, 1000, places);
}

// What each door says of such a request: the offenders' count and why the
// first was refused, as the documentation shows it.
std::string Expected() {
  return "8 span(s) refused: span 8 of 1008: more than 1024 attributes in one Span";
}

// POSTs to the OTLP/HTTP door; the status code, a newline, the body.
std::string Post(const Harness& pylo, const std::string& body, const std::string& type) {
  const fs::path file = pylo.Dir() / "body";
  std::ofstream(file, std::ios::binary) << body;
  const fs::path answer = pylo.Dir() / "answer";
  const std::string code =
      Shell("curl -s -o " + answer.string() + " -w '%{http_code}' -H 'content-type: " + type +
            "' --data-binary @" + file.string() + " http://127.0.0.1:4318/v1/traces");
  return code + "\n" + CaptureTest::ReadBytes(answer);
}

// One export to the OTLP/gRPC door by the gRPC library's client; its
// status, and the response's bytes.
grpc::Status ExportGrpc(const std::string& message, std::string& response) {
  auto channel = grpc::CreateChannel("127.0.0.1:4317", grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer answer;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/opentelemetry.proto.collector.trace.v1.TraceService/Export",
                 grpc::StubOptions(), &request, &answer,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  std::vector<grpc::Slice> slices;
  if (status.ok() && answer.Dump(&slices).ok()) {
    for (const auto& piece : slices) {
      response.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
    }
  }
  return status;
}

// The payloads of the OTLP records of a capture folder's files not yet
// compressed.
std::multiset<std::string> CapturedBodies(const fs::path& directory) {
  std::multiset<std::string> bodies;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().string();
    if (!entry.path().filename().string().starts_with("spans-")) continue;
    // A full file is compressed by then: read from an inflated copy.
    if (name.ends_with(".gz")) {
      const std::string copy = name.substr(0, name.size() - 3) + ".read";
      if (CaptureTest::RunCommand("gzip -dc '" + name + "' > '" + copy + "'").status != 0) {
        ADD_FAILURE() << "cannot inflate " << name;
        continue;
      }
      name = copy;
    }
    for (const auto& record : CaptureTest::ReadCapture(name).records) {
      if (record.format == static_cast<std::uint8_t>(Scap::Format::kOtlpProtobuf) ||
          record.format == static_cast<std::uint8_t>(Scap::Format::kOtlpJson)) {
        bodies.insert(record.payload);
      }
    }
  }
  return bodies;
}

}  // namespace

TEST(PartialSuccess, TheGoodSpansAreTakenCapturedCountedAndForwardedByEveryDoor) {
  PyloE2e::OtlpReceiver receiver;
  Harness pylo;
  pylo.Start(ForwardingConfig(pylo));
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));

  const std::string protobuf = Request(1).SerializeAsString();
  const std::string jsonBody = OtlpOffenders::Json(Request(1001));
  const std::string grpcBody = Request(2001).SerializeAsString();

  const std::string fromProtobuf = Post(pylo, protobuf, "application/x-protobuf");
  ASSERT_TRUE(fromProtobuf.starts_with("200\n")) << fromProtobuf;
  pylo::otlp::v1::ExportTraceServiceResponse response;
  ASSERT_TRUE(response.ParseFromString(fromProtobuf.substr(4)));
  EXPECT_EQ(response.partial_success().rejected_spans(), 8);
  EXPECT_EQ(response.partial_success().error_message(), Expected());
  EXPECT_NE(Testing::DocumentationText(PYLO_SOURCE_DIR).find("\n    " + Expected() + "\n"),
            std::string::npos)
      << "the answer as docs/intake.md shows it";

  const std::string fromJson = Post(pylo, jsonBody, "application/json");
  ASSERT_TRUE(fromJson.starts_with("200\n")) << fromJson;
  const json answer = json::parse(fromJson.substr(4), nullptr, false);
  ASSERT_TRUE(answer.contains("partialSuccess")) << fromJson;
  EXPECT_EQ(answer["partialSuccess"]["rejectedSpans"], 8) << fromJson;
  EXPECT_EQ(answer["partialSuccess"]["errorMessage"], Expected()) << fromJson;

  std::string fromGrpc;
  const grpc::Status status = ExportGrpc(grpcBody, fromGrpc);
  ASSERT_TRUE(status.ok()) << status.error_message();
  response.Clear();
  ASSERT_TRUE(response.ParseFromString(fromGrpc));
  EXPECT_EQ(response.partial_success().rejected_spans(), 8);
  EXPECT_EQ(response.partial_success().error_message(), Expected());

  // Counted: the good spans decoded and accepted, the offenders refused.
  EXPECT_EQ(Counter("pylo_otlp_spans_total{result=\"accepted\"}"), 2000u);
  EXPECT_EQ(Counter("pylo_otlp_spans_total{result=\"refused\"}"), 16u);
  EXPECT_EQ(Counter("pylo_otlp_grpc_spans_total{result=\"accepted\"}"), 1000u);
  EXPECT_EQ(Counter("pylo_otlp_grpc_spans_total{result=\"refused\"}"), 8u);
  EXPECT_TRUE(WaitUntil([] { return Counter("pylo_decoded_spans_total") == 3000u; }, 10s))
      << Scrape("pylo_decoded_spans_total");
  EXPECT_EQ(Counter("pylo_otlp_rejected_spans_total"), 24u);

  // Forwarded: exactly the accepted, each once; the offenders counted
  // refused by the decoder there too.
  const auto accepted = Range(1, 3000);
  ASSERT_TRUE(WaitUntil([&] { return receiver.HasAll(accepted); }, 60s))
      << receiver.Ids().size() << " spans at the backend; " << Scrape("pylo_forward_spans_total");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Counter("pylo_forward_spans_total{result=\"refused_by_decoder\"}") == 24u &&
               Counter("pylo_forward_spans_total{result=\"sent\"}") == 3000u;
      },
      30s))
      << Scrape("pylo_forward_spans_total");
  const auto ids = receiver.Ids();
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()), accepted);
  EXPECT_EQ(ids.size(), accepted.size());

  // Captured: each body as it came, offenders and all.
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  const auto captured = CapturedBodies(pylo.CaptureDir());
  EXPECT_EQ(captured.size(), 3u);
  EXPECT_TRUE(captured == (std::multiset<std::string>{protobuf, jsonBody, grpcBody}))
      << "the captured bodies differ from those sent";
}
