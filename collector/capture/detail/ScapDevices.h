#pragma once

#include <ios>
#include <system_error>

#include <boost/iostreams/categories.hpp>

// boost.iostreams devices over Scap::FileSink and Scap::FileSource. A failure
// reported by the file is thrown as std::system_error with the same code, so
// a copy through filters stops at the first error.
namespace Scap {

template <class File>
class Sink {
 public:
  using char_type = char;
  using category = boost::iostreams::sink_tag;

  // The file must outlive the device (devices are copied by the library).
  explicit Sink(File& file) : file_(&file) {}

  std::streamsize write(const char* data, std::streamsize count) {
    std::error_code ec;
    const auto written = file_->Write(data, static_cast<std::size_t>(count), ec);
    if (ec) {
      throw std::system_error(ec);
    }
    return static_cast<std::streamsize>(written);
  }

 private:
  File* file_;
};

template <class File>
class Source {
 public:
  using char_type = char;
  using category = boost::iostreams::source_tag;

  explicit Source(File& file) : file_(&file) {}

  std::streamsize read(char* data, std::streamsize count) {
    std::error_code ec;
    const auto got = file_->Read(data, static_cast<std::size_t>(count), ec);
    if (ec) {
      throw std::system_error(ec);
    }
    return static_cast<std::streamsize>(got);
  }

 private:
  File* file_;
};

}  // namespace Scap
