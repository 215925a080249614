#include "collector/CompressFile.h"

#include <filesystem>

#include <boost/iostreams/compose.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>

#include "collector/ScapDevices.h"
#include "collector/ScapFileSink.h"
#include "collector/ScapFileSource.h"

namespace {

constexpr std::streamsize kStepSize = 4096;

std::error_code Copy(Scap::FileSource& in, Scap::FileSink& out) {
  namespace io = boost::iostreams;
  const io::gzip_params params(9, io::zlib::deflated, 15, 8, io::zlib::default_strategy, "", "", 0);
  try {
    io::copy(Scap::Source<Scap::FileSource>(in),
             io::compose(io::gzip_compressor(params, kStepSize), Scap::Sink<Scap::FileSink>(out)),
             kStepSize);
  } catch (const std::system_error& e) {
    return e.code();
  }
  return out.Flush();
}

}  // namespace

std::error_code CompressFile(const std::string& source, std::string& output) {
  output = source + ".gz";
  Scap::FileSource in;
  if (auto ec = in.Open(source)) {
    return ec;
  }
  std::error_code ec;
  {
    Scap::FileSink out;
    if (auto openError = out.OpenNew(output)) {
      return openError;
    }
    ec = Copy(in, out);
  }
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
  }
  return ec;
}
