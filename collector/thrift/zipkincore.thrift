// The Zipkin span as the agent's "emitZipkinBatch" call carries it. The
// service decodes such batches only to drop them, so the scalar fields are
// enough: the annotation lists are skipped as unknown fields.

namespace cpp twitter.zipkin.thrift

struct Span {
  1:  i64    trace_id
  3:  string name
  4:  i64    id
  5:  optional i64 parent_id
  9:  optional bool debug = 0
  10: optional i64 timestamp
  11: optional i64 duration
  12: optional i64 trace_id_high
}
