#pragma once

// Standard error beside the configured log sink (the sinks themselves are
// set up through Logger.h). InitSyslog keeps lines at error level and above
// on standard error too, unless standard error is the systemd journal, which
// already receives the system log.

class Logger;

// Once another sink takes over: standard error keeps only the lines at error
// level and above (a fatal start-up fault is then seen by whoever started the
// service), at warning level and above when standard error is the systemd
// journal (a door that could not open is then seen by `journalctl -u`), and
// lines of a logger made with ConsoleToo.
void KeepConsoleForErrors(int level);

// Marks a logger's lines for standard error whatever the sinks: the line
// that ends the process.
void ConsoleToo(Logger& logger);
