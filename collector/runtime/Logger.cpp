/*
 * Routes log records through Boost.Log's process-wide core and shapes their text. A Logger stamps
 * its records with a "Subsystem" attribute; the core offers each record to the console and syslog
 * sinks, whose filters compare its "Severity" with a level and whose lines FormatLogLine writes.
 * Severities run from 0, the gravest, to 7, so a record passes when its number is at or below the
 * sink's level. The console sink is shared state under g_consoleMutex. InitSyslog narrows or
 * removes it after adding its own sink, so InitConsoleLog has to come first.
 */
#include "collector/runtime/Logger.h"

// The service talks to the local syslog daemon through openlog/syslog.
#define BOOST_LOG_USE_NATIVE_SYSLOG

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/syslog_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>

#include "collector/runtime/ConsoleLog.h"
#include "sorn/core/common/Mutex.h"

namespace logging = boost::log;

namespace {

// The index is the severity number, which ParseSeverity and SeverityName both rely on: "warning"
// is 4. Reordering the names would change the meaning of configured levels.
constexpr std::array<const char*, 8> kSeverityNames = {"emergency", "alert",  "critical", "error",
                                                       "warning",   "notice", "info",     "debug"};

using ConsoleSink = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;

// Only the attribute's presence counts; the console filter never reads its value.
constexpr char kConsoleTooAttribute[] = "ConsoleToo";

// True when standard error is the systemd journal's stream ($JOURNAL_STREAM
// names its device and inode).
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || ::fstat(STDERR_FILENO, &st) != 0) {
    return false;
  }
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // Child processes inherit the variable even when their standard error is redirected, so its
  // presence alone proves nothing: both numbers have to match the open descriptor.
  return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == st.st_dev &&
         inode == st.st_ino;
}

std::atomic<int> g_mostVerboseSinkLevel{kDebug};

Sorn::Mutex g_consoleMutex;
// Null until InitConsoleLog and again after RemoveConsoleLog. The core holds its own reference, so
// resetting this pointer alone would not stop the output.
boost::shared_ptr<ConsoleSink> g_consoleSink GUARDED_BY(g_consoleMutex);

}  // namespace

Logger::Logger(std::string channel)
    : channel_(std::move(channel)), source_(std::make_unique<SourceImpl>()) {
  source_->add_attribute("Subsystem", logging::attributes::constant<std::string>(channel_));
  // An exception raised while a record is being written is swallowed here instead of reaching the
  // code that logs.
  source_->set_exception_handler(logging::make_exception_suppressor());
}

Logger::~Logger() = default;

// The match is exact and case-sensitive: "warning" gives 4, "Warning" gives nullopt.
std::optional<int> ParseSeverity(std::string_view name) {
  for (int i = 0; i < static_cast<int>(kSeverityNames.size()); ++i) {
    if (name == kSeverityNames[i]) {
      return i;
    }
  }
  return std::nullopt;
}

const char* SeverityName(int level) {
  if (level < 0 || level >= static_cast<int>(kSeverityNames.size())) {
    return "unknown";
  }
  return kSeverityNames[level];
}

std::string FormatZone(long offsetSeconds) {
  // Whole minutes only: an offset of less than a minute either way becomes "Z".
  const long minutes = offsetSeconds / 60;
  if (minutes == 0) {
    return "Z";
  }
  // The sign is printed separately, so the remainder must not be negative: -12600 seconds is -210
  // minutes, printed from 210 as "-03:30".
  const long absMinutes = minutes < 0 ? -minutes : minutes;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offsetSeconds >= 60 ? '+' : '-', absMinutes / 60,
                absMinutes % 60);
  return buf;
}

std::string FormatLogTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%FT%T", &local);
  char millis[32];
  // Truncated, not rounded: 999999999 ns gives ".999" and never has to carry into the seconds
  // already formatted.
  std::snprintf(millis, sizeof millis, ".%03ld", now.tv_nsec / 1000000);
  return std::string(stamp, len) + millis + FormatZone(local.tm_gmtoff);
}

void FormatLogLine(const logging::record_view& rec, logging::formatting_ostream& out) {
  // The time is taken when the line is formatted.
  const auto severity = logging::extract<int>("Severity", rec);
  const auto subsystem = logging::extract<std::string>("Subsystem", rec);
  out << FormatLogTime() << ' ' << SeverityName(severity ? *severity : kInfo) << " pylo["
      << static_cast<unsigned long>(pthread_self()) << "] [Originator@4092 sub=";
  if (subsystem) {
    out << *subsystem;
  }
  out << "] ";
  if (const auto message = rec[logging::expressions::smessage]) {
    // A line break inside a message would otherwise split one record into several log lines.
    out << EscapeControlBytes(*message);
  }
}

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control bytes
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Two hex digits, high half first: a newline (0x0a) becomes \x0a.
      escaped += "\\x";
      escaped += kDigits[byte >> 4];
      escaped += kDigits[byte & 15];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void SetMostVerboseSinkLevel(int level) {
  g_mostVerboseSinkLevel.store(level, std::memory_order_relaxed);
}

int MostVerboseSinkLevel() { return g_mostVerboseSinkLevel.load(std::memory_order_relaxed); }

bool PassesLevel(const logging::attribute_value_set& attrs, int level) {
  const auto severity = logging::extract<int>("Severity", attrs);
  // A record without a severity passes at no level.
  return severity && *severity <= level;
}

void InitConsoleLog(int level) {
  Sorn::MutexLock lock(g_consoleMutex);
  auto core = logging::core::get();
  core->set_exception_handler(logging::make_exception_suppressor());
  // A repeated call replaces the sink; a second one beside it would print each line twice.
  if (g_consoleSink) {
    core->remove_sink(g_consoleSink);
  }
  auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
  // std::cerr is not ours to delete, hence the deleter that does nothing.
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
  backend->auto_flush(true);
  g_consoleSink = boost::make_shared<ConsoleSink>(backend);
  if (StderrIsJournal()) {
    // The journal reads a leading "<N>" as the line's priority (the levels
    // here are syslog's), so `journalctl -p warning` finds these lines.
    g_consoleSink->set_formatter(
        [](const logging::record_view& rec, logging::formatting_ostream& out) {
          const auto severity = logging::extract<int>("Severity", rec);
          out << '<' << (severity ? *severity : kInfo) << '>';
          FormatLogLine(rec, out);
        });
  } else {
    g_consoleSink->set_formatter(&FormatLogLine);
  }
  g_consoleSink->set_filter(
      [level](const logging::attribute_value_set& attrs) { return PassesLevel(attrs, level); });
  // Added last, since records from other threads can arrive as soon as the core knows the sink.
  core->add_sink(g_consoleSink);
}

void KeepConsoleForErrors(int level) {
  // Under a unit, standard error is the journal, where `journalctl -u` and
  // `systemctl status` show what went wrong: a door that could not open is a
  // warning, and must be seen there too, not only in a file nobody opens
  // until they know to look.
  const int floor = StderrIsJournal() ? kWarning : kError;
  Sorn::MutexLock lock(g_consoleMutex);
  if (!g_consoleSink) {
    return;
  }
  g_consoleSink->set_filter([level, floor](const logging::attribute_value_set& attrs) {
    // Both bounds apply, so the stricter wins: level 6 with floor 3 passes 0 to 3, level 2 with
    // floor 4 passes 0 to 2. A record tagged by ConsoleToo skips both.
    return (PassesLevel(attrs, level) && PassesLevel(attrs, floor)) ||
           attrs.find(kConsoleTooAttribute) != attrs.end();
  });
}

void ConsoleToo(Logger& logger) {
  // The tag sits on the source, so it goes with every later record of this logger, whatever its
  // severity.
  logger.GetSource().add_attribute(kConsoleTooAttribute, logging::attributes::constant<bool>(true));
}

void RemoveConsoleLog() {
  Sorn::MutexLock lock(g_consoleMutex);
  if (g_consoleSink) {
    logging::core::get()->remove_sink(g_consoleSink);
    g_consoleSink.reset();
  }
}

// Call once: each call adds another sink, and two would send every record twice.
void InitSyslog(int level) {
  using SyslogSink = logging::sinks::synchronous_sink<logging::sinks::syslog_backend>;
  // The native backend opens the system log itself (openlog with this
  // identity, no options, facility daemon), once for the process.
  auto backend = boost::make_shared<logging::sinks::syslog_backend>(
      logging::keywords::facility = logging::sinks::syslog::daemon,
      logging::keywords::use_impl = logging::sinks::syslog::native,
      logging::keywords::ident = "pylo");
  // A record without a severity is sent as info.
  backend->set_severity_mapper([](const logging::record_view& rec) {
    const auto severity = logging::extract<int>("Severity", rec);
    return logging::sinks::syslog::make_level(severity ? *severity : kInfo);
  });
  auto sink = boost::make_shared<SyslogSink>(backend);
  sink->set_formatter(&FormatLogLine);
  sink->set_filter(
      [level](const logging::attribute_value_set& attrs) { return PassesLevel(attrs, level); });
  logging::core::get()->add_sink(sink);
  // On a systemd host the journal collects syslog messages as well, so a console kept there would
  // show the same records again.
  if (StderrIsJournal()) {
    RemoveConsoleLog();
  } else {
    KeepConsoleForErrors(level);
  }
}
