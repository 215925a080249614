/*
 * Pools string buffers for reuse and inflates gzip bodies in bounded steps. Take and Give share
 * the pool under one mutex. An Inflater reads its input in place, so those bytes must outlive it;
 * callers repeat Step until the state is no longer kMore, and Gunzip does this in one call.
 */
#include "door/BodyKit.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

std::string BodyBuffers::Take() {
  std::string buffer;
  Sorn::MutexLock lock(mutex_);
  if (!kept_.empty()) {
    buffer = std::move(kept_.back());
    kept_.pop_back();
  }
  return buffer;
}

void BodyBuffers::Give(std::string buffer) {
  // Checked before locking; a rejected buffer is freed on return.
  if (buffer.capacity() > kMaxBytes || buffer.capacity() < kMinBytes) return;
  buffer.clear();
  Sorn::MutexLock lock(mutex_);
  if (kept_.size() < kKeep) kept_.push_back(std::move(buffer));
}

Inflater::Inflater(std::string_view in, std::size_t limit, std::string& out)
    : z_(std::make_unique<z_stream>()), limit_(limit), out_(out) {
  out_.clear();
  // Adding 16 to the window bits makes zlib accept only the gzip format.
  if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) {
    z_.reset();
    state_ = State::kNotGzip;
    return;
  }
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_->avail_in = static_cast<uInt>(in.size());
  rc_ = Z_OK;
}

Inflater::~Inflater() {
  if (z_) inflateEnd(z_.get());
}

Inflater::State Inflater::Step(std::size_t step) {
  if (state_ != State::kMore) return state_;
  // Saturates, so a step of SIZE_MAX cannot wrap around.
  const std::size_t stop = step > SIZE_MAX - used_ ? SIZE_MAX : used_ + step;
  while (rc_ != Z_STREAM_END) {
    if (used_ >= stop) return state_;
    // Room for one byte past the limit: a body that fills it is too large.
    if (out_.size() == used_) {
      // With a limit of 100000 the size goes 65536, then 100001; filling that last byte proves the
      // body too large.
      out_.resize(std::min(limit_ + 1, std::max<std::size_t>(used_ * 2, 65536)));
    }
    if (used_ > limit_) break;
    z_->next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
    z_->avail_out = static_cast<uInt>(std::min(out_.size(), stop) - used_);
    rc_ = inflate(z_.get(), Z_NO_FLUSH);
    used_ = static_cast<std::size_t>(reinterpret_cast<char*>(z_->next_out) - out_.data());
    if (rc_ != Z_OK && rc_ != Z_STREAM_END) break;
    // Input ran out with output room left, so the stream's end is missing and Finish gives
    // kNotGzip.
    if (rc_ == Z_OK && z_->avail_in == 0 && z_->avail_out != 0) break;  // cut short
  }
  return state_ = Finish();
}

Inflater::State Inflater::Finish() {
  const bool whole = rc_ == Z_STREAM_END && z_->avail_in == 0;
  inflateEnd(z_.get());
  // Leaves nothing for the destructor to end twice.
  z_.reset();
  if (used_ > limit_) return State::kTooLarge;
  out_.resize(used_);
  // Bytes after the gzip member are not part of any body we take.
  return whole ? State::kDone : State::kNotGzip;
}

bool Gunzip(std::string_view in, std::size_t limit, std::string& out, bool& tooLarge) {
  Inflater inflater(in, limit, out);
  Inflater::State state = Inflater::State::kMore;
  while ((state = inflater.Step(SIZE_MAX)) == Inflater::State::kMore) {
  }
  tooLarge = state == Inflater::State::kTooLarge;
  return state == Inflater::State::kDone;
}
