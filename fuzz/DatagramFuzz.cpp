// Feeds arbitrary datagrams through the span processor's decode path, as
// the UDP intake delivers them from the compact-protocol port.
#include "fuzz/DatagramFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return DatagramFuzz::FeedDatagram(Scap::Format::kJaegerAgent, data, size);
}
