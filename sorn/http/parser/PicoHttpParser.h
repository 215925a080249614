#pragma once

// The three parsers of picohttpparser that Debian's libh2o-evloop exports
// (link -lh2o-evloop). The package ships no header of its own for them, so
// the published prototypes and record layouts are declared here; the chunk
// decoder's layout is the four-field one of the library version Debian builds.

#include <sys/types.h>

#include <cstddef>

extern "C" {

struct phr_header {
  const char* name;  // null with name_len 0 for a continuation line
  size_t name_len;
  const char* value;
  size_t value_len;
};

// Returns the head length, -1 for a malformed head (also more header lines
// than *num_headers), -2 for an incomplete one. last_len is the length
// parsed by the previous call on the same buffer (0 at first).
int phr_parse_request(const char* buf, size_t len, const char** method, size_t* method_len,
                      const char** path, size_t* path_len, int* minor_version,
                      struct phr_header* headers, size_t* num_headers, size_t last_len);

int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status,
                       const char** msg, size_t* msg_len, struct phr_header* headers,
                       size_t* num_headers, size_t last_len);

struct phr_chunked_decoder {
  size_t bytes_left_in_chunk;  // zero-initialise before the first call
  char consume_trailer;        // set to consume the trailer before returning
  char _hex_count;
  char _state;
};

// Decodes in place; *bufsz becomes the decoded length. Returns the number of
// bytes left over after the chunked data when complete, -2 when more is
// needed, -1 on malformed data.
ssize_t phr_decode_chunked(struct phr_chunked_decoder* decoder, char* buf, size_t* bufsz);
}
