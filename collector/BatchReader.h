#pragma once

#include <cstddef>
#include <cstdint>

#include "collector/thrift/jaeger_types.h"

// Reads an agent's "emitBatch" datagram (Thrift compact protocol) straight
// into a batch object that is reused from datagram to datagram: no argument
// record, no virtual protocol call per field, and strings and lists refilled
// in the memory they already hold.
//
// It accepts exactly the datagrams the generated dispatch over
// DatagramTransport and DatagramProtocol (ThriftDatagram.h) delivers as an
// "emitBatch", and then leaves `batch` equal, field by field and flag by flag,
// to the batch that dispatch would deliver; that includes its quirks (fields
// skipped by type, repeated fields, the transport's message-size budget and
// the protocol's nesting limit). Everything else it refuses: any other call,
// any malformed message, an allocation failure. A refused datagram leaves
// `batch` in an unspecified but valid state, to be read by the generated code
// for the exact error.
//
// Any thread; the function keeps no state between calls.
bool ReadEmitBatch(const char* data, std::uint16_t length, jaegertracing::thrift::Batch& batch);

// The heap bytes a decoded batch holds (string and list capacities), which a
// recycled batch keeps for the next datagram.
std::size_t HeldBytes(const jaegertracing::thrift::Batch& batch);
