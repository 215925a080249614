#pragma once

// The response-head parser and chunked decoder of picohttpparser, as Debian's
// libh2o-evloop exports them (the package installs no header for them). The
// signatures and the decoder's layout are those of the published
// picohttpparser that libh2o-evloop 2.2 bundles.

#include <sys/types.h>

#include <cstddef>

extern "C" {

struct phr_header {
  const char* name;
  size_t name_len;
  const char* value;
  size_t value_len;
};

// Returns the length of the head, -1 on a malformed head, -2 when incomplete.
// num_headers is the room in headers on entry and the count found on return.
int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status,
                       const char** msg, size_t* msg_len, struct phr_header* headers,
                       size_t* num_headers, size_t last_len);

// Zero it and set consume_trailer before the first call.
struct phr_chunked_decoder {
  size_t bytes_left_in_chunk;
  char consume_trailer;
  char _hex_count;
  char _state;
};

// Decodes in place: *bufsz is the count of bytes in buf on entry and of
// decoded bytes on return. Returns -1 on malformed input, -2 when more is
// needed, otherwise the count of bytes after the end of the body.
ssize_t phr_decode_chunked(struct phr_chunked_decoder* decoder, char* buf, size_t* bufsz);
}
